// How the client stand-in explains an exit status: from what the
// application really uses, never from a guess in the error table.
#include "standins/client/exit_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EXPLAINED {
    int status;
    bool logged;        // the log holds a value for quern_finish
    long long value;    // that value
    const char* says;   // part of the explanation
    const char* never;  // must not appear; null: no check
};

TEST(ExitStatus, ExplainedFromWhatTheApplicationUses) {
    const EXPLAINED cases[] = {
        // The system's own statuses, with or without the logged value.
        {193, false, 0, "fatal signal", nullptr},
        {194, false, 0, "aborted", nullptr},
        {194, true, 194, "aborted", nullptr},
        {197, false, 0, "duration was used up", nullptr},
        {205, true, 205, "out of memory", nullptr},
        {0, true, 0, "exit status 0", "error"},
        // A VirtualBox code: its low byte shares 87 with -169, which
        // guestrun never finishes with.
        {87, true, -2147024809LL, "low byte of VirtualBox result code 0x80070057 E_INVALIDARG", "SOCKS"},
        {87, false, 0, "low byte of a VirtualBox result code, e.g. 0x80070057 E_INVALIDARG", "SOCKS"},
        {5, false, 0, "0x80004005 NS_ERROR_FAILURE", "error code"},
        {12, true, static_cast<int>(0x80BB000Cu), "0x80BB000C VBOX_E_OBJECT_IN_USE", nullptr},
        {0x33, true, static_cast<int>(0x80BB1233u), "VirtualBox result code 0x80BB1233", nullptr},
        // Error codes guestrun finishes with: named with or without the log.
        {148, true, -108, "error code -108 ERR_FOPEN (fopen() failed): vbox_job.xml is missing", nullptr},
        {148, false, 0, "error code -108 ERR_FOPEN", "VirtualBox"},
        {144, false, 0, "error code -112 ERR_XML_PARSE", nullptr},
        {108, true, -148, "error code -148 ERR_EXEC", nullptr},
        {74, false, 0, "error code -182 ERR_TIMEOUT", nullptr},
        // Any other error code only when the log says so.
        {87, true, -169, "error code -169 (SOCKS: unknown error)", "VirtualBox"},
        {32, true, -224, "error code -224 (permanent HTTP error)", nullptr},
        {20, true, -236, "error code -236, which has no text", nullptr},
        // The application's own status.
        {3, true, 3, "the application's own status", "VirtualBox"},
        {44, true, 300, "low byte of 300, the application's own status", nullptr},
        // A logged value that does not fit the status is not used.
        {148, true, -2147024809LL, "ERR_FOPEN", "E_INVALIDARG"},
        // Nothing known: said so, with the one likely reading.
        {42, false, 0,
         "not a status guestrun gives of its own; perhaps the low byte of a VirtualBox result code "
         "0x8xxxxx2A",
         "error code"},
    };
    for (const EXPLAINED& c : cases) {
        std::string text = explain_exit_status(c.status, c.logged ? &c.value : nullptr);
        EXPECT_EQ(text.rfind("exit status " + std::to_string(c.status), 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.status << ": " << text;
        if (c.never) {
            EXPECT_EQ(text.find(c.never), std::string::npos) << c.status << ": " << text;
        }
    }
}

// From the byte alone, an error code is named only where guestrun ends a
// task with it: every other reading would be a guess from the table.
TEST(ExitStatus, ByteAloneNamesOnlyTheErrorsGuestrunFinishesWith) {
    const int guestrun_errors[] = {148, 144, 108, 74, 151};  // -108 -112 -148 -182 -105
    for (int status = 1; status < 256; status++) {
        std::string text = explain_exit_status(status, nullptr);
        bool names_error = text.find("error code") != std::string::npos;
        bool expected = false;
        for (int e : guestrun_errors) expected = expected || e == status;
        EXPECT_EQ(names_error, expected) << text;
    }
}

TEST(ExitStatus, FinishValueIsTheLastOneLogged) {
    long long v = 0;
    EXPECT_FALSE(finish_value_in_log("", v));
    EXPECT_FALSE(finish_value_in_log("10:00:00 (7): called quern_finish(x)\n", v));
    ASSERT_TRUE(
        finish_value_in_log("10:00:00 (7): called quern_finish(-108)\n"
                            "10:00:05 (9): called quern_finish(-2147024809)\n"
                            "10:00:06 (9): called quern_finish()\n",
                            v));
    EXPECT_EQ(v, -2147024809LL);
}

}  // namespace

namespace {

// A run that ended with the code of a refused VBoxManage command is
// explained by the command and its answer, not by what the code means
// elsewhere (ERR_EXEC is also a crashed service).
TEST(ExitStatus, ARefusedCommandIsItsOwnExplanation) {
    EXPECT_EQ(explain_failed_command(108, -148, "modifyvm \"vm\" --memory 1024MB",
                                     "VBoxManage: error: Invalid --memory argument '1024MB'"),
              "exit status 108: the VirtualBox command 'modifyvm \"vm\" --memory 1024MB' failed: VBoxManage: error: "
              "Invalid --memory argument '1024MB' (error code -148 ERR_EXEC; stderr.txt: called quern_finish(-148))");
    EXPECT_EQ(explain_failed_command(87, -2147024809LL, "startvm \"vm\" --type headless", ""),
              "exit status 87: the VirtualBox command 'startvm \"vm\" --type headless' failed (VirtualBox result code "
              "0x80070057 E_INVALIDARG; stderr.txt: called quern_finish(-2147024809))");
}

}  // namespace
