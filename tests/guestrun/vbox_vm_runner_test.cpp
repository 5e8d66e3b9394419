// The VBoxManage runner against the recording fake: command lines, result
// codes, retries and their waits, notes, the error log line, trace files,
// and hypervisor detection.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::count_of;
using fake_vbox::FakeVBoxManage;
using fake_vbox::mask_prefixes;
using fake_vbox::read_text;
using fake_vbox::recorded_pauses;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;

namespace {

// Each test scripts the answers of a recording fake in a fresh slot directory, calls VBOX_VM, and
// then compares the returned code, the output text, the recorded calls and pauses, and the trace
// files. The pause hook is set for the whole process, so the fixture installs it before a test and
// drops it afterwards; retries are then recorded instead of waited for. The initialize() tests
// build on the same fixture and also put back the environment variables and job settings they
// change. Version comparison and the defaults of a new record need no fake and run without the
// fixture.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list of pauses outlives a fixture, so waits left by an earlier test would otherwise
        // be counted in this one.
        recorded_pauses().clear();
        set_vbox_runner_calls(&fake_vbox::RECORDING_PAUSES);
    }
    void TearDown() override { set_vbox_runner_calls(nullptr); }

    // The order of these members matters: the fake is built from slot.path(), so the slot must be
    // constructed first, and it is destroyed only after the fake.
    SlotDir slot;
    FakeVBoxManage fake{slot.path()};
    VBOX_VM vm;
};

// vbm_popen puts its prefix into the caller's own string, so a command variable must be filled
// again before it is reused. The trailing blank stays in that string but yields no empty argument
// in the recorded call.
TEST_F(RunnerTest, PrefixesTheCommandAndPassesItsWords) {
    fake.set_output("Processor count: 4\n");
    std::string command = "list hostinfo ";
    std::string output;
    EXPECT_EQ(0, vm.vbm_popen(command, output, "host info", true, true, 45, false));
    EXPECT_EQ("VBoxManage -q list hostinfo ", command);
    EXPECT_EQ("Processor count: 4\n", output);
    ASSERT_EQ(1u, fake.call_count());
    EXPECT_EQ((std::vector<std::string>{"-q", "list", "hostinfo"}), fake.calls()[0]);
}

// The exit status is looked at first and the text second. The E_FAIL line with status 1 gives
// 0x80004005, while the same line with status 0 gives 0. With a failing status, a code counts only
// in the tool's own error line, after the word "code" and as exactly eight hex digits in closed
// parentheses.
TEST_F(RunnerTest, ResultCodeComesFromTheOutputAndTheExitStatus) {
    struct Case {
        const char* stdout_text;
        const char* stderr_text;
        int status;
        // Codes from 0x80000000 up do not fit a positive int, so they are compared as negative
        // numbers: 0x80004005 is -2147467259.
        int expected;
    };
    // The result of a failing exit status whose output names no usable code; the retry test relies
    // on it being distinct from the codes that are tried again.
    const int refused = VBM_COMMAND_REFUSED;
    const Case cases[] = {
        {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component Machine\n", "", 1,
         static_cast<int>(0x80BB0007u)},
        // Windows builds name themselves so.
        {"VBoxManage.exe: error: Details: code E_FAIL (0x80004005), component MachineWrap\n", "", 1,
         static_cast<int>(0x80004005u)},
        {"", "VBoxManage: error: Code E_FAIL (0x80004005) - Unspecified error\n", 1, static_cast<int>(0x80004005u)},
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80BB0001), component VirtualBox\n", "", 1,
         static_cast<int>(0x80BB0001u)},
        // A VM process's exit status before the Details line is no result
        // code, neither short nor of eight digits.
        {"VBoxManage: error: terminated unexpectedly during startup with exit code 1 (0x1).\n"
         "VBoxManage: error: Details: code E_FAIL (0x80004005), component MachineWrap\n",
         "", 1, static_cast<int>(0x80004005u)},
        {"VBoxManage.exe: error: has terminated unexpectedly during startup with exit code -1073741819 "
         "(0xc0000005).  More details\nmay be available\n"
         "VBoxManage.exe: error: Details: code E_FAIL (0x80004005), component MachineWrap\n",
         "", 1, static_cast<int>(0x80004005u)},
        // Error lines joined into one still name their code.
        {"VBoxManage: error: Medium 'x' cannot be closed VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE "
         "(0x80bb000c), component MediumWrap\n",
         "", 1, static_cast<int>(0x80BB000Cu)},
        // Exit status 0 is success, whatever the answer holds: a running
        // machine's answer carries the name its Guest Additions chose.
        {"VMState=\"running\"\nGuestAdditionsVersion=\"4.3.36_Ubuntu (0x80bb0007)\"\n", "", 0, 0},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", "", 0, 0},
        {"", "RPC_S_SERVER_UNAVAILABLE\n", 0, 0},
        // A code outside the tool's error lines is not the tool's.
        {"GuestAdditionsVersion=\"x code E_FAIL (0x80bb0007)\"\n", "", 1, refused},
        {"Details: code E_FAIL (0x80004005)\n", "", 1, refused},
        // Malformed codes are none.
        {"VBoxManage: error: Details: code E_FAIL (0xzz)\n", "", 1, refused},
        {"VBoxManage: error: Details: code E_FAIL (0x1f", "", 1, refused},
        {"VBoxManage: error: Details: code E_FAIL (0x800040051)\n", "", 1, refused},
        {"VBoxManage: error: Details: code E_FAIL (0x8000405)\n", "", 1, refused},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005\n", "", 1, refused},
        {"VBoxManage: error: Details: (0x80004005)\n", "", 1, refused},
        // Without a code, a failing exit status is a failure: a usage error,
        // a complaint about a word, a tool that is not there.
        {"Usage:\n\nVBoxManage: error: Unknown option: --sataportcount\n", "", 2, refused},
        {"VBoxManage: error: Could not find a controller named 'X'\n", "", 1, refused},
        {"", "sh: 1: VBoxManage: not found\n", 127, refused},
        {"VBoxManage: error: Machine 'x' is not currently running\n", "", 1, refused},
        // The service crashed under the tool: that overrides its code.
        {"VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE - The RPC server is unavailable (0x800706ba)\n"
         "VBoxManage: error: Details: code E_FAIL (0x80bb0007)\n",
         "", 1, static_cast<int>(0x800706BAu)},
        {"", "VBoxManage.exe: error: RPC_S_SERVER_UNAVAILABLE\n", 1, static_cast<int>(0x800706BAu)},
        {"GuestAdditionsVersion=\"RPC_S_SERVER_UNAVAILABLE\"\n", "", 1, refused},
    };
    // One fake serves all rows, so both streams and the status are set on every pass; a value left
    // out would carry over from the row before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stdout_text) + "|" + c.stderr_text + "|" + std::to_string(c.status));
        fake.set_output(c.stdout_text);
        fake.set_error_output(c.stderr_text);
        fake.set_exit_status(c.status);
        std::string output;
        // No row expects -1, so the check below also notices a runner that never fills in the
        // status.
        int exit_status = -1;
        // The raw call takes the complete command line and adds no prefix, so the tool's name and
        // -q are written out here.
        EXPECT_EQ(c.expected, vm.vbm_popen_raw("VBoxManage -q list vms", output, 45, exit_status));
        EXPECT_EQ(c.status, exit_status);
        // Standard error is merged into the output.
        EXPECT_NE(std::string::npos, output.find(c.stderr_text));
    }
}

TEST_F(RunnerTest, ExitStatusOfASignalledChild) {
    std::string output;
    int exit_status = 0;
    // The line goes through a shell, where $$ is the shell's own process id. The shell therefore
    // kills itself, and the runner sees a child ended by a signal, not one that exited with a
    // number.
    EXPECT_EQ(VBM_COMMAND_REFUSED, vm.vbm_popen_raw("kill -KILL $$", output, 45, exit_status));
    // This follows the shell convention of 128 plus the signal number, so SIGKILL (9) reads as
    // 137.
    EXPECT_EQ(128 + SIGKILL, exit_status);
}

// Three outcomes are told apart. The locked-session and service-start codes are retried even when
// retry_failures is false, with doubling waits that add up to 31. Another code is retried only
// when the caller asks, with waits of 1. A failure without a code is final at once, even with
// retry_failures set.
TEST_F(RunnerTest, RetryCountsAndWaits) {
    struct Case {
        const char* output;
        int status;
        bool retry_failures;
        size_t attempts;
        // The pauses between attempts, in order; none follows the last attempt, so six attempts
        // leave five entries.
        std::vector<double> waits;
    };
    const std::vector<Case> cases = {
        {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n", 1, false, 6, {1, 2, 4, 8, 16}},
        {"VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed\n", 1, false, 6, {1, 2, 4, 8, 16}},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1, true, 6, {1, 1, 1, 1, 1}},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1, false, 1, {}},
        {"fine\n", 0, true, 1, {}},
        // A refused command would be refused again.
        {"VBoxManage: error: Unknown option: --x\n", 2, true, 1, {}},
        {"VBoxManage: error: Could not find a controller named 'X'\n", 1, true, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output) + (c.retry_failures ? " retry" : " no retry"));
        // A slot and fake of its own for each row make the call count start at zero.
        SlotDir case_slot;
        FakeVBoxManage case_fake(case_slot.path());
        case_fake.set_output(c.output);
        case_fake.set_exit_status(c.status);
        recorded_pauses().clear();
        std::string command = "showvminfo \"vm\" ";
        std::string output;
        vm.vbm_popen(command, output, "test", false, c.retry_failures, 45, false);
        EXPECT_EQ(c.attempts, case_fake.call_count());
        EXPECT_EQ(c.waits, recorded_pauses());
    }
}

// Answers are keyed by call number, counted from 1, so the first two attempts fail and the third
// succeeds. Although error logging is on, the failures that were overcome leave no log line, and
// output holds the last attempt's text alone.
TEST_F(RunnerTest, SucceedsOnALaterAttemptWithoutLogging) {
    fake.fail_with(1, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    fake.fail_with(2, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    fake.set_output(3, "ok\n");
    StderrCapture err(slot.file("stderr.txt"));
    std::string command = "list vms ";
    std::string output;
    EXPECT_EQ(0, vm.vbm_popen(command, output, "list", true, true, 45, false));
    EXPECT_EQ("", err.finish());
    EXPECT_EQ(3u, fake.call_count());
    EXPECT_EQ("ok\n", output);
}

// This code is retried although retry_failures is false, yet the note and the log entry appear
// once, after the last attempt.
TEST_F(RunnerTest, FinalFailureLogsTheErrorWithNotesOnce) {
    fake.fail_with("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    StderrCapture err(slot.file("stderr.txt"));
    std::string command = "controlvm \"vm\" pause";
    std::string output;
    int rc = vm.vbm_popen(command, output, "pause VM", true, false, 45, false);
    std::string log = err.finish();
    EXPECT_EQ(static_cast<int>(0x80BB0007u), rc);

    // The note is appended to the caller's output as well as logged, so code that reads the output
    // after a logged failure finds more than the tool's own text.
    const std::string expected_output =
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n"
        "\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. QUERN cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n";
    EXPECT_EQ(expected_output, output);
    // The title passed by the caller becomes part of the message, and the code is printed as a
    // signed decimal: 0x80bb0007 is -2135228409.
    EXPECT_EQ(
        "PREFIX Error in pause VM for VM: -2135228409\nCommand:\n"
        "VBoxManage -q controlvm \"vm\" pause\nOutput:\n" +
            expected_output + "\n",
        mask_prefixes(log));
}

// The same failure is run twice, with only the error logging switched on in between, so any
// difference in output comes from that flag.
TEST_F(RunnerTest, ServiceNoteAndNoLogWithoutLogError) {
    fake.fail_with("VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed\n");
    StderrCapture err(slot.file("stderr.txt"));
    std::string command = "list vms ";
    std::string output;
    EXPECT_EQ(static_cast<int>(0x80080005u), vm.vbm_popen(command, output, "x", false, false, 45, false));
    EXPECT_EQ("", err.finish());
    // Notes belong to the logged error only.
    EXPECT_EQ("VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed\n", output);

    StderrCapture err2(slot.file("stderr2.txt"));
    // The first call left its prefix in this string, so it is set afresh; the output needs no
    // clearing, since the next call replaces it.
    command = "list vms ";
    vm.vbm_popen(command, output, "x", true, false, 45, false);
    std::string log = err2.finish();
    EXPECT_EQ(1, count_of(output,
                          "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                          "be reinstalled.\n\n"));
    EXPECT_EQ(1, count_of(log, "Error in x for VM: -2146959355\n"));
}

// Both files gain a record per attempt, not per command, so the retry shows up as a second entry.
TEST_F(RunnerTest, TraceAndReplayRecordEveryAttempt) {
    fake.fail_with(1, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    fake.set_output(2, "second\n");
    std::string command = "list vms ";
    std::string output;
    EXPECT_EQ(0, vm.vbm_popen(command, output, "list", false, true, 45, true));

    EXPECT_EQ("VBoxManage -q list vms \nVBoxManage -q list vms \n", read_text(slot.file("vbox_replay.txt")));
    // The "Exit Code" field holds the result code and not the process's exit status: the failed
    // attempt shows -2147467259, which is 0x80004005. The empty line after each record comes from
    // the output's own line break followed by the record's.
    EXPECT_EQ(
        "PREFIX\nCommand: VBoxManage -q list vms \nExit Code: -2147467259\nOutput:\n"
        "VBoxManage: error: Details: code E_FAIL (0x80004005)\n\n"
        "PREFIX\nCommand: VBoxManage -q list vms \nExit Code: 0\nOutput:\nsecond\n\n",
        mask_prefixes(read_text(slot.file("vbox_trace.txt"))));
}

TEST_F(RunnerTest, NoTraceWhenNotAskedAndUnwritableTraceIsSkipped) {
    std::string command = "list vms ";
    std::string output;
    vm.vbm_popen(command, output, "list", false, false, 45, false);
    EXPECT_FALSE(quern_file_exists(slot.file("vbox_trace.txt").c_str()));
    EXPECT_FALSE(quern_file_exists(slot.file("vbox_replay.txt").c_str()));

    // A directory where the trace file should be: that record is skipped,
    // the replay record is still written.
    ASSERT_EQ(0, mkdir(slot.file("vbox_trace.txt").c_str(), 0755));
    StderrCapture err(slot.file("stderr.txt"));
    command = "list vms ";
    // Error logging is on here, so the empty log below shows that a trace file that cannot be
    // opened neither changes the result nor gets reported.
    EXPECT_EQ(0, vm.vbm_popen(command, output, "list", true, true, 45, true));
    EXPECT_EQ("", err.finish());
    EXPECT_EQ("VBoxManage -q list vms \n", read_text(slot.file("vbox_replay.txt")));
}

// Both comparisons are strict, so 4.2.0 itself is neither newer nor older. The leftmost differing
// number decides: 4.1.99 is older because 1 is below 2, whatever the 99. Text that does not begin
// with three numbers answers false to both, so "not newer" must not be read as "older or equal".
TEST(VersionTest, IsVirtualBoxVersionNewerOrOlder) {
    struct Case {
        const char* version;
        bool newer_than_4_2_0;
        bool older_than_4_2_0;
    };
    const Case cases[] = {
        {"4.2.1", true, false},  {"4.3.0", true, false},  {"5.0.0r1", true, false},
        {"4.2.0", false, false}, {"4.1.99", false, true}, {"3.9.9", false, true},
        {"4.2", false, false},   {"", false, false},      {"version 4.3.0", false, false},
    };
    for (const Case& c : cases) {
        VBOX_VM vm;
        vm.vbox_version = c.version;
        EXPECT_EQ(c.newer_than_4_2_0, vm.is_virtualbox_version_newer(4, 2, 0)) << c.version;
        EXPECT_EQ(c.older_than_4_2_0, vm.is_virtualbox_version_older(4, 2, 0)) << c.version;
    }
}

TEST(RecordTest, DefaultsAndSlotDirectory) {
    VBOX_VM vm;
    EXPECT_EQ(nullptr, vm.floppy);
    EXPECT_EQ("ide", vm.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", vm.vm_disk_controller_model);
    EXPECT_TRUE(vm.headless);
    EXPECT_EQ(600, vm.minimum_checkpoint_interval);
    EXPECT_EQ(0, vm.last_guest_log_time[0] + vm.last_guest_log_time[3]);
    EXPECT_EQ(ERR_EXEC, VBOX_VM::launch_vboxsvc());

    // The slot directory is the process's working directory, and creating a SlotDir moves the
    // process into it, which the check below depends on.
    SlotDir slot;
    std::string dir;
    EXPECT_TRUE(vm.get_slot_directory(dir));
    EXPECT_EQ(slot.path(), dir);
}

TEST(RecordTest, SlotDirectoryLongerThanAShortBufferIsKept) {
    SlotDir slot;
    // Each name stays within the usual limit of 255 characters for one path component, while the
    // whole path exceeds 400.
    std::string deep = slot.path() + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    std::filesystem::create_directories(deep);
    ASSERT_EQ(0, chdir(deep.c_str()));
    VBOX_VM vm;
    std::string dir;
    bool ok = vm.get_slot_directory(dir);
    // The process leaves the deep directory before the results are checked, so it is not standing
    // inside that tree when the slot is destroyed.
    ASSERT_EQ(0, chdir(slot.path().c_str()));
    EXPECT_TRUE(ok);
    EXPECT_EQ(deep, dir);
}

// initialize() reads HOME, VBOX_USER_HOME and two settings in aid, and may itself change
// VBOX_USER_HOME. All of these are shared by the whole process, so the fixture saves the variables
// and resets the settings around each test. The base fixture is set up first and torn down last.
class InitializeTest : public RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        save("HOME", home_);
        save("VBOX_USER_HOME", vbox_home_);
        aid.using_sandbox = false;
        aid.project_dir[0] = '\0';
    }
    void TearDown() override {
        restore("HOME", home_);
        restore("VBOX_USER_HOME", vbox_home_);
        aid.using_sandbox = false;
        aid.project_dir[0] = '\0';
        RunnerTest::TearDown();
    }
    static void save(const char* name, std::pair<bool, std::string>& v) {
        const char* s = getenv(name);
        // An unset variable is kept apart from an empty one. The value is copied because a later
        // setenv may invalidate the pointer, and a null pointer must not reach std::string.
        v = {s != nullptr, s ? s : ""};
    }
    static void restore(const char* name, const std::pair<bool, std::string>& v) {
        if (v.first) {
            setenv(name, v.second.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::pair<bool, std::string> home_, vbox_home_;
};

TEST_F(InitializeTest, StoresTheVersionWithoutLineBreaks) {
    fake.set_output("4.3.12r93733\r\n");
    setenv("HOME", "/home/volunteer", 1);
    unsetenv("VBOX_USER_HOME");
    EXPECT_EQ(0, vm.initialize());
    EXPECT_EQ("4.3.12r93733", vm.vbox_version);
    EXPECT_EQ("/home/volunteer/.VirtualBox", vm.vbox_user_home);
    ASSERT_EQ(1u, fake.call_count());
    EXPECT_EQ((std::vector<std::string>{"-q", "--version"}), fake.calls()[0]);
    EXPECT_EQ("VBoxManage -q --version \n", read_text(slot.file("vbox_replay.txt")));
}

TEST_F(InitializeTest, UserHomeFromTheEnvironmentWins) {
    setenv("HOME", "/home/volunteer", 1);
    setenv("VBOX_USER_HOME", "/opt/vbox-home", 1);
    vm.initialize();
    EXPECT_EQ("/opt/vbox-home", vm.vbox_user_home);
}

// Either condition is enough alone: the first pass has a sandbox and a HOME, the second has
// neither. In both, the directory beside the project overrides the VBOX_USER_HOME already set,
// unlike in the test before.
TEST_F(InitializeTest, SandboxOrNoHomeUsesTheProjectsNeighbour) {
    for (bool sandbox : {true, false}) {
        SCOPED_TRACE(sandbox ? "sandbox" : "no HOME");
        // Each pass has its own parent directory, so the "virtualbox" directory made by the first
        // cannot satisfy the existence check of the second.
        std::string project = slot.file(sandbox ? "projects_a/p" : "projects_b/p");
        // The project directory must exist, because a path through "p/.." resolves only when "p"
        // does.
        std::filesystem::create_directories(project);
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", project.c_str());
        aid.using_sandbox = sandbox;
        setenv("VBOX_USER_HOME", "/elsewhere", 1);
        if (sandbox) {
            setenv("HOME", "/home/volunteer", 1);
        } else {
            unsetenv("HOME");
        }
        VBOX_VM record;
        record.initialize();
        EXPECT_EQ(project + "/../virtualbox", record.vbox_user_home);
        EXPECT_TRUE(is_dir(record.vbox_user_home.c_str()));
        // The next line compares a std::string with this pointer, which must not be null, so the
        // test stops here if it is.
        ASSERT_NE(nullptr, getenv("VBOX_USER_HOME"));
        // VBoxManage takes its settings directory from this variable, so the record and the
        // commands it starts must agree on it.
        EXPECT_EQ(record.vbox_user_home, getenv("VBOX_USER_HOME"));
    }
}

// Line breaks are removed everywhere and not just at the end, so the two error lines run together.
// After a failure vbox_version holds this error text, so the return code has to be checked before
// the version is used.
TEST_F(InitializeTest, FailedVersionQueryIsReportedAndTextStillStored) {
    fake.fail_with("VBoxManage: error: broken (0x80004005)\nVBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    StderrCapture err(slot.file("stderr.txt"));
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.initialize());
    EXPECT_NE(std::string::npos, err.finish().find("Error in version check for VM: -2147467259"));
    EXPECT_EQ("VBoxManage: error: broken (0x80004005)VBoxManage: error: Details: code E_FAIL (0x80004005)",
              vm.vbox_version);
}

}  // namespace
