// What the client stand-in takes from the application's log for the
// summary: the lines that say what went wrong, not the copies of
// VirtualBox's logs that repeat expected failures.
#include "standins/client/app_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/standins/client/client_test_files.h"

namespace {

// The shape of guestrun's log after a failed start: its own lines, a failed
// command with its output, a note on a line of its own after a bare prefix,
// then the copies of the service log, the VM log and the command trace.
const char* const FAILED_START_LOG =
    "2026-12-24 10:11:52 (8143): guestrun (7.5.26097): starting\n"
    "2026-12-24 10:11:52 (8143): WARNING: Stale VirtualBox VM Log used.\n"
    "2026-12-24 10:11:52 (8143): Starting VM.\n"
    "2026-12-24 10:11:52 (8143): Error in start VM for VM: -2147024809\n"
    "Command:\n"
    "VBoxManage -q startvm \"quern_c5d642fd0699a628\" --type headless\n"
    "Output:\n"
    "VBoxManage: error: Injected failure of 'startvm'\n"
    "VBoxManage: error: Details: code E_INVALIDARG (0x80070057), component Standin, interface IFault\n"
    "\n"
    "2026-12-24 10:11:52 (8143): VM failed to start.\n"
    "2026-12-24 10:11:52 (8143): WARNING: Stale VirtualBox VM Log used.\n"
    "2026-12-24 10:11:52 (8143): Powering off VM.\n"
    "2026-12-24 10:11:57 (8143):\n"
    "   NOTE: VM was already running.\n"
    "    QUERN will be notified that it needs to clean up the environment.\n"
    "2026-12-24 10:11:57 (8143): Deregistering VM.\n"
    "\n"
    "    Hypervisor System Log:\n"
    "\n"
    "00:00:00.145493 main     Deleting medium failed: in use\n"
    "    VM Execution Log:\n"
    "\n"
    "00:00:00.000100 VMSetError: VERR_VMX_IN_VMX_ROOT_MODE\n"
    "00:00:00.000200 Guest Log: GuestScript: line 3: unknown action 'apend'\n"
    "\n"
    "    VM Trace Log:\n"
    "\n"
    "2026-12-24 10:11:52 (8143):\n"
    "Command: VBoxManage -q showvminfo \"quern_c5d642fd0699a628\" --machinereadable \n"
    "Exit Code: -2135228415\n"
    "Output:\n"
    "VBoxManage: error: Could not find a registered machine named 'quern_c5d642fd0699a628'\n"
    "\n"
    "10:11:57 (8143): called quern_finish(-2147024809)\n";

TEST(AppLog, FailedStartGivesItsOwnLinesNotTheCopiedTrace) {
    APP_LOG_DIGEST d = digest_app_log(FAILED_START_LOG, 20);
    ASSERT_TRUE(d.has_finish_value);
    EXPECT_EQ(d.finish_value, -2147024809LL);
    const std::vector<std::string> expected = {
        "Error in start VM for VM: -2147024809",
        "VBoxManage: error: Injected failure of 'startvm'",
        "VBoxManage: error: Details: code E_INVALIDARG (0x80070057), component Standin, interface IFault",
        "VM failed to start.",
        "WARNING: Stale VirtualBox VM Log used.",  // once, where it was last
        "NOTE: VM was already running.",
        "QUERN will be notified that it needs to clean up the environment.",
        "00:00:00.000100 VMSetError: VERR_VMX_IN_VMX_ROOT_MODE",
        "00:00:00.000200 Guest Log: GuestScript: line 3: unknown action 'apend'",
    };
    EXPECT_EQ(d.lines, expected);

    // A short list keeps the last of the most telling ones, in log order:
    // the tool's answer, the note, VirtualBox's and the guest's errors.
    APP_LOG_DIGEST last = digest_app_log(FAILED_START_LOG, 5);
    EXPECT_EQ(last.lines, (std::vector<std::string>{expected[1], expected[5], expected[6], expected[7], expected[8]}));

    EXPECT_TRUE(d.failed_command.found);
    EXPECT_EQ(d.failed_command.code, -2147024809LL);
    EXPECT_EQ(d.failed_command.command, "startvm \"quern_c5d642fd0699a628\" --type headless");
    EXPECT_EQ(d.failed_command.telling_line, "VBoxManage: error: Injected failure of 'startvm'");
}

// The cause comes before position: the warnings every run has, and errors
// that follow from the cause, never crowd out the line that names it.
TEST(AppLog, LinesAreRankedByCause) {
    struct CASE {
        const char* name;
        const char* log;
        size_t max_lines;
        std::vector<std::string> lines;
        const char* telling_line;  // of the failed command
    } cases[] = {
        {"VBoxManage missing",
         "2027-01-01 23:56:48 (17774): WARNING: Stale VirtualBox VM Log used.\n"
         "2027-01-01 23:56:48 (17774): Error in version check for VM: -148\n"
         "Command:\n"
         "VBoxManage -q --version \n"
         "Output:\n"
         "sh: 1: exec: VBoxManage: not found\n"
         "\n"
         "2027-01-01 23:56:48 (17774): Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"
         "2027-01-01 23:56:48 (17774): WARNING: Stale VirtualBox VM Log Not Found.\n",
         2,
         {"sh: 1: exec: VBoxManage: not found",
          "Could not detect VM Hypervisor. Rescheduling execution for a later date."},
         "sh: 1: exec: VBoxManage: not found"},
        {"a refused command among stale-log warnings",
         "2027-01-01 23:56:31 (1): Error in modifymem for VM: -148\n"
         "Command:\n"
         "VBoxManage -q modifyvm \"vm\" --memory 1024MB \n"
         "Output:\n"
         "Usage:\n"
         "VBoxManage modifyvm         <uuid|vmname>\n"
         "VBoxManage: error: Invalid --memory argument '1024MB'\n"
         "\n"
         "2027-01-01 23:56:31 (1): WARNING: Stale VirtualBox VM Log used.\n"
         "2027-01-01 23:56:31 (1): WARNING: Stale VirtualBox VM Log Not Found.\n"
         "2027-01-01 23:56:31 (1): WARNING: something else\n",
         2,
         {"Error in modifymem for VM: -148", "VBoxManage: error: Invalid --memory argument '1024MB'"},
         "VBoxManage: error: Invalid --memory argument '1024MB'"},
        {"room for everything",
         "2027-01-01 23:56:31 (1): WARNING: Stale VirtualBox VM Log used.\n"
         "2027-01-01 23:56:31 (1): VM failed to start.\n",
         8,
         {"WARNING: Stale VirtualBox VM Log used.", "VM failed to start."},
         ""},
    };
    for (const CASE& c : cases) {
        APP_LOG_DIGEST d = digest_app_log(c.log, c.max_lines);
        EXPECT_EQ(d.lines, c.lines) << c.name;
        EXPECT_EQ(d.failed_command.telling_line, c.telling_line) << c.name;
    }
}

TEST(AppLog, LinesAreClassifiedByWhatTheySay) {
    struct CASE {
        const char* text;
        LOG_LINE_KIND kind;
    } cases[] = {
        {"ERROR: VM reports there is not enough memory to finish the task.", LOG_ERROR},
        {"can't parse job file: -108", LOG_ERROR},
        {"parse_job_file(): refused memory_size_mb '1024MB': the memory is a whole number of MB", LOG_ERROR},
        {"Could not detect VM Hypervisor. Rescheduling execution for a later date.", LOG_ERROR},
        {"quern_temporary_exit() failed: fopen() failed", LOG_ERROR},
        {"Guest Log: GuestScript: line 4: unknown action 'apend'", LOG_ERROR},
        {"00:00:01.5 Power up failed (VERR_VMX_MSR_LOCKED_OR_DISABLED)", LOG_ERROR},
        {"WARNING: Stale VirtualBox VM Log used.", LOG_WARNING},
        {"   NOTE: VM session lock error encountered.", LOG_NOTE},
        {"Guest Log: demo job: booting", LOG_PLAIN},
        {"Setting Network Configuration for VM.", LOG_PLAIN},
        {"Successfully started VM. (PID = '10658')", LOG_PLAIN},
        {"QUERN will be notified that it needs to clean up", LOG_PLAIN},  // "notified" is no note
        {"Detected: Minimum checkpoint interval (20.000000 seconds)", LOG_PLAIN},
    };
    for (const CASE& c : cases) EXPECT_EQ(classify_log_line(c.text), c.kind) << c.text;
}

TEST(AppLog, PrefixesOfTheSupervisorAndTheRuntime) {
    EXPECT_EQ(log_prefix_length("2026-12-24 10:11:52 (8143): Starting VM."), 28u);
    EXPECT_EQ(log_prefix_length("2026-12-24 10:11:52 (8143):"), 27u);
    EXPECT_EQ(log_prefix_length("10:11:57 (8143): called quern_finish(0)"), 17u);
    EXPECT_EQ(log_prefix_length("00:00:00.000200 Guest Log: hello"), 0u);
    EXPECT_EQ(log_prefix_length("VBoxManage: error: x"), 0u);
    EXPECT_EQ(log_prefix_length("10:11:57 (x): y"), 0u);
}

class AppLogFile : public TempDirTest {};

// Each run reads what it wrote; a log started anew is read from its start.
TEST_F(AppLogFile, ARunReadsOnlyItsOwnPart) {
    std::string path = root + "/stderr.txt";
    EXPECT_EQ(file_size(path), 0);
    EXPECT_EQ(read_log_since(path, 0, 1000), "");
    write_all(path, "run 1 line\n");
    long long mark = file_size(path);
    write_all(path, "run 1 line\nrun 2 line\n");
    EXPECT_EQ(read_log_since(path, mark, 1000), "run 2 line\n");
    EXPECT_EQ(read_log_since(path, 0, 5), "line\n");  // only the last bytes of a huge log
    write_all(path, "new\n");
    EXPECT_EQ(read_log_since(path, mark, 1000), "new\n");
}

}  // namespace
