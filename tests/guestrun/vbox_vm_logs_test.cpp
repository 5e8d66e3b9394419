// VirtualBox log copies and tails, the guest log echo, the exit-code dump,
// the readiness check and the failure classification.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guestrun/vbox_vm.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::count_of;
using fake_vbox::FakeVBoxManage;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// `n` bytes of numbered lines of 100 bytes each (the last one may be cut).
std::string numbered_lines(size_t n) {
    // Each line is padded or cut to 99 characters plus a newline, so line i starts at byte 100 *
    // i. A multiple of 100, such as 5000, therefore ends with a whole line, while
    // numbered_lines(250) would end in the middle of the third.
    std::string text;
    for (int i = 0; text.size() < n; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(99, 'x');
        text += line + "\n";
    }
    text.resize(n);
    return text;
}

// Fixture with a slot directory laid out as VBOX_VM expects it: <job_vm_name>/Logs for the
// machine's log and a separate vbox_user_home for the service log. The tests write the source logs
// there, and VBOX_VM puts its copies at the top of the slot.
class LogsTest : public ::testing::Test {
protected:
    // Only the directories are made here, no log files, so each test decides which logs exist and
    // a missing log can be tested without further work.
    void SetUp() override {
        vm.job_vm_name = "quern_0123456789abcdef";
        vm.vbox_user_home = slot.file("vbox_home");
        std::filesystem::create_directories(slot.file(vm.job_vm_name + "/Logs"));
        std::filesystem::create_directories(vm.vbox_user_home);
    }
    void write_machine_log(const std::string& text) { write_text(slot.file(vm.job_vm_name + "/Logs/VBox.log"), text); }

    // Declared before vm, so the directory exists before vm is constructed and is destroyed after
    // it.
    SlotDir slot;
    VBOX_VM vm;
};

// Pins down what the second argument of get_vm_log() does: true asks for the tail, false for the
// whole file. Both are asked of the same log, so the shortening must not touch the full text.
TEST_F(LogsTest, TailRule) {
    // The last 8192 of 20000 bytes start at 11808. The first newline from there is at 11899, so
    // the expected tail starts at 11900 and is 8100 bytes long.
    std::string big = numbered_lines(20000);
    struct Case {
        std::string file;
        std::string expected;
    };
    // The two runs of 'a' have no newline. From 9000 bytes the cut leaves one partial line, and
    // dropping it leaves nothing; 7999 bytes stay under the 8000 at which a first line is dropped,
    // so they come back whole.
    const Case cases[] = {
        {numbered_lines(5000), numbered_lines(5000)},
        // The last 8192 bytes start inside a line, which is dropped.
        {big, big.substr(big.find('\n', big.size() - 8192) + 1)},
        {std::string(9000, 'a'), ""},
        {std::string(7999, 'a'), std::string(7999, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.size());
        write_machine_log(c.file);
        std::string text;
        // ASSERT rather than EXPECT: after a failed read the comparison below would only report
        // leftover text.
        ASSERT_EQ(0, vm.get_vm_log(text, true));
        EXPECT_EQ(c.expected, text);
        ASSERT_EQ(0, vm.get_vm_log(text, false));
        EXPECT_EQ(c.file, text);
    }
}

// Polls read the log over and over; the copy is brought up to date only
// by what changed, and every read returns what a fresh copy would give.
TEST_F(LogsTest, ReadsFollowTheLogAsItGrowsShrinksAndIsReplaced) {
    std::string log_path = slot.file(vm.job_vm_name + "/Logs/VBox.log");
    // Works out the expected tail independently of VBOX_VM: at most the last 8192 bytes, and from
    // 8000 bytes up the first line goes. After the append step the log has 12000 bytes, so the cut
    // falls at 3808, the next newline is at 3899, and 8100 bytes remain.
    auto tail_of = [](const std::string& whole) {
        std::string t = whole.size() > 8192 ? whole.substr(whole.size() - 8192) : whole;
        if (t.size() >= 8000) t.erase(0, t.find('\n') + 1);
        return t;
    };
    enum Change { KEEP, APPEND, REPLACE };
    struct Step {
        const char* what;
        Change change;
        std::string text;  // appended, or the whole new log
    };
    // The order matters, since each step starts from the file and the copy the previous one left.
    // The last two texts are both 19 bytes long, so a check of the size alone would miss the final
    // replacement.
    const Step steps[] = {
        {"first read", REPLACE, numbered_lines(5000)},
        {"unchanged", KEEP, ""},
        {"grown past the tail", APPEND, numbered_lines(7000)},
        {"unchanged again", KEEP, ""},
        {"shrunk", REPLACE, "00:00:01.000 short\n"},
        {"replaced by a file of the same size", REPLACE, "00:00:02.000 other\n"},
    };
    // Model of what the log file should hold now; it is changed along with the file, and a KEEP
    // step leaves both alone.
    std::string log;
    for (const Step& step : steps) {
        if (step.change == APPEND) {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before the reads below.
            std::ofstream(log_path, std::ios::app) << step.text;
            log += step.text;
        } else if (step.change == REPLACE) {
            // A new file under the old name, as VirtualBox's log rotation does.
            write_text(log_path + ".new", step.text);
            // rename() puts a different file under the name in one step, so a reader that held on
            // to the old file or its offset would go on seeing the old text.
            ASSERT_EQ(0, rename((log_path + ".new").c_str(), log_path.c_str()));
            log = step.text;
        }
        std::string text;
        ASSERT_EQ(0, vm.get_vm_log(text, true)) << step.what;
        EXPECT_EQ(tail_of(log), text) << step.what;
        ASSERT_EQ(0, vm.get_vm_log(text, false)) << step.what;
        EXPECT_EQ(log, text) << step.what;
        // The copy in the slot has to match the whole log, even though the first read of each step
        // asked only for the tail.
        EXPECT_EQ(log, read_text(slot.file("VBox.log"))) << step.what;
    }
}

// Walks through the fallback order: the source log, then the copy in the slot with a warning, then
// ERR_NOT_FOUND with the caller's text unchanged. The first read matters, because it makes the
// copy that the second one falls back on.
TEST_F(LogsTest, CopiesSurviveTheMachineAndMissingCopiesWarn) {
    write_machine_log("Process ID: 42\n");
    std::string text;
    {
        StderrCapture err(slot.file("stderr.txt"));
        EXPECT_EQ(0, vm.get_vm_log(text, false));
        EXPECT_EQ("", err.finish());
    }
    EXPECT_EQ("Process ID: 42\n", read_text(slot.file("VBox.log")));

    // The machine folder is gone: the copy is read after a warning.
    std::filesystem::remove_all(slot.file(vm.job_vm_name));
    {
        StderrCapture err(slot.file("stderr.txt"));
        // Emptied so that the text checked below can only come from the copy, not from the earlier
        // read.
        text.clear();
        EXPECT_EQ(0, vm.get_vm_log(text, true));
        std::string log = err.finish();
        EXPECT_EQ(1, count_of(log, " WARNING: Stale VirtualBox VM Log used.\n"));
        EXPECT_EQ("Process ID: 42\n", text);
    }

    // Neither the service log nor its copy: both warnings, text kept.
    {
        StderrCapture err(slot.file("stderr.txt"));
        // A marker value: it must still be there after the failed read, which shows that a failure
        // does not clear the caller's string.
        text = "previous";
        EXPECT_EQ(ERR_NOT_FOUND, vm.get_system_log(text, true));
        std::string log = err.finish();
        EXPECT_EQ(1, count_of(log, " WARNING: Stale VirtualBox System Log used.\n"));
        EXPECT_EQ(1, count_of(log, " WARNING: Stale VirtualBox System Log Not Found.\n"));
        EXPECT_EQ("previous", text);
    }
    // Once the service log appears, the same call succeeds and makes the copy that was missing
    // before.
    write_text(vm.vbox_user_home + "/VBoxSVC.log", "service\n");
    EXPECT_EQ(0, vm.get_system_log(text, false));
    EXPECT_EQ("service\n", text);
    EXPECT_EQ("service\n", read_text(slot.file("VBoxSVC.log")));
}

// With neither source nor copy, both getters return ERR_NOT_FOUND and leave text alone. They share
// one capture, so the total line count shows how much the trace log added.
TEST_F(LogsTest, MissingVmLogAndTraceLog) {
    std::filesystem::remove_all(slot.file(vm.job_vm_name));
    std::string text = "kept";
    StderrCapture err(slot.file("stderr.txt"));
    EXPECT_EQ(ERR_NOT_FOUND, vm.get_vm_log(text, true));
    EXPECT_EQ(ERR_NOT_FOUND, vm.get_trace_log(text, true));
    std::string log = err.finish();
    EXPECT_EQ("kept", text);
    EXPECT_EQ(1, count_of(log, " WARNING: Stale VirtualBox VM Log Not Found.\n"));
    // The trace log has no warning of its own.
    EXPECT_EQ(2, count_of(log, "\n"));

    // The trace log is found directly in the slot, not in the machine's folder.
    write_text(slot.file("vbox_trace.txt"), "trace\n");
    EXPECT_EQ(0, vm.get_trace_log(text, false));
    EXPECT_EQ("trace\n", text);
}

TEST_F(LogsTest, SlotWithALongPathKeepsItsCopiesInTheSlot) {
    // A working directory too long for the slot-name buffer.
    std::string deep = slot.path();
    while (deep.size() < 300) deep += "/a_fairly_long_directory_name";
    std::filesystem::create_directories(deep + "/" + vm.job_vm_name + "/Logs");
    // VBOX_VM looks for the machine folder under the process's working directory, so changing it
    // moves the slot. The directory is shared by the whole process and has to be set back before
    // the next test.
    ASSERT_EQ(0, chdir(deep.c_str()));
    write_text(deep + "/" + vm.job_vm_name + "/Logs/VBox.log", "deep\n");
    std::string text;
    // The results are only stored here and checked after the return to the slot, so that no check
    // runs while the process is still in the deep directory.
    int rc = vm.get_vm_log(text, false);
    bool copied = quern_file_exists((deep + "/VBox.log").c_str());
    ASSERT_EQ(0, chdir(slot.path().c_str()));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("deep\n", text);
    EXPECT_TRUE(copied);
}

// Runs one echo pass over log_text as if a poll had just loaded it, and returns the echoed lines
// without their prefixes. The time of the last echoed line stays in vm between calls, so repeated
// calls act like successive polls.
std::string echo_guest_lines(VBOX_VM& vm, const SlotDir& slot, const std::string& log_text) {
    vm.vm_log = log_text;
    StderrCapture err(slot.file("stderr.txt"));
    vm.dump_vmguestlog_entries();
    std::string log = err.finish();
    // Drop the prefixes: keep what follows "): " on each line.
    std::string bodies;
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = log.substr(start, nl - start);
        // A line without the marker is kept whole, so unexpected output shows up in the comparison
        // instead of vanishing.
        size_t p = line.find("): ");
        bodies += (p == std::string::npos ? line : line.substr(p + 3)) + "\n";
    }
    return bodies;
}

// A line is echoed only if it is complete, has a full stamp with a fraction, and is later than the
// last one echoed. After 2.000200 the equal stamp and the older 1.500000 are passed over, and the
// next line out is the one at 4.000001.
TEST_F(LogsTest, GuestLinesAreEchoedOnceInTimeOrder) {
    const std::string log_text =
        "00:00:01.000100 VMMDev: Guest Additions\n"
        "00:00:02.000200 VMMDev: Guest Log: boot started\n"
        "00:00:02.000200 VMMDev: Guest Log: same stamp\n"
        "00:00:01.500000 VMMDev: Guest Log: older\n"
        "Guest Log: no stamp\n"
        "00:00:03 VMMDev: Guest Log: short stamp\n"
        "00:00:03.\n"
        "Guest Log: a stamp cut off by the line before\n"
        "00:00:04.000001 VMMDev: Guest Log: job running Guest Log: twice\n"
        "00:00:05.000000 VMMDev: Guest Log: not finished yet";
    EXPECT_EQ("Guest Log: boot started\nGuest Log: job running Guest Log: twice\n",
              echo_guest_lines(vm, slot, log_text));
    // The stamp 00:00:04.000001 is kept as two numbers, seconds 4 and fraction 1. The unfinished
    // line at 5 seconds must not move it, or that line would be skipped once its newline arrives.
    EXPECT_EQ(4, vm.last_guest_log_time[GUEST_LOG_SECONDS]);
    EXPECT_EQ(1, vm.last_guest_log_time[GUEST_LOG_FRACTION]);

    // The next poll sees the same lines again, and the last one completed.
    EXPECT_EQ("Guest Log: not finished yet\n", echo_guest_lines(vm, slot, log_text + "\n"));
    EXPECT_EQ("", echo_guest_lines(vm, slot, log_text + "\n"));
}

// The flag controls the three log sections only: with false nothing is printed until there is an
// ended VM process, and then the exit code appears without the logs.
TEST_F(LogsTest, HypervisorLogDump) {
    write_text(vm.vbox_user_home + "/VBoxSVC.log", "svc\n");
    write_machine_log("vm\n");
    write_text(slot.file("vbox_trace.txt"), "trace\n");
    {
        StderrCapture err(slot.file("stderr.txt"));
        vm.dump_hypervisor_logs(false);
        EXPECT_EQ("", err.finish());
    }
    {
        StderrCapture err(slot.file("stderr.txt"));
        vm.dump_hypervisor_logs(true);
        EXPECT_EQ("\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvm\n\n    VM Trace Log:\n\ntrace\n",
                  err.finish());
    }

    // A VM process that ended with status 3.
    pid_t child = fork();
    // _exit() ends the child at once, without running the exit handlers or flushing the stdio
    // buffers it inherited from the test process.
    if (child == 0) _exit(3);
    ASSERT_GT(child, 0);
    siginfo_t info;
    // Blocks until the child has ended, so the dump cannot run too early. WNOWAIT leaves the child
    // waitable, so its status can still be collected through vm_pid. That is the raw wait status,
    // with the exit code in the second byte: 3 * 256 = 768, or 0x300.
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    vm.vm_pid = child;
    StderrCapture err(slot.file("stderr.txt"));
    vm.dump_hypervisor_logs(false);
    EXPECT_EQ("\n    VM Exit Code: 768 (0x300)\n\n", err.finish());
}

// Each case feeds one host info answer to is_system_ready() and checks the verdict, the reason and
// the number of warnings. "untouched" means the reason must be left as the caller set it, which
// also holds for the not-ready case with the VBoxManage error line.
TEST(SystemReadyTest, ThreeTestsAndTheirReasons) {
    struct Case {
        const char* output;
        bool ready;
        const char* reason;
        int warnings;
    };
    const Case cases[] = {
        {"Host Information:\nProcessor count: 8\n", true, "untouched", 0},
        {"", false, "Communication with VM Hypervisor failed.", 2},
        {"Host Information:\n", false, "Communication with VM Hypervisor failed.", 1},
        {"WARNING: The vboxdrv kernel module is not loaded.\nProcessor count: 8\n", false,
         "Please update/recompile VirtualBox kernel drivers.", 2},
        // The warnings distribution builds print instead.
        {"WARNING: The character device /dev/vboxdrv does not exist.\n\t Please install the virtualbox-dkms "
         "package and the appropriate\n\t headers, most likely linux-headers-generic.\n\n"
         "\t You will not be able to start VMs until this problem is fixed.\nProcessor count: 8\n",
         false, "Please update/recompile VirtualBox kernel drivers.", 2},
        {"WARNING: The VirtualBox kernel modules do not match this version of VirtualBox.\nProcessor count: 8\n",
         false, "Please update/recompile VirtualBox kernel drivers.", 2},
        // Only at the start of a line.
        {"Host Information:\nProcessor count: 8\nNote: WARNING: The vboxdrv kernel module is not loaded.\n", true,
         "untouched", 0},
        {"VBoxManage: error: (0x80004005)\nProcessor count: 8\n", false, "untouched", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // A new slot and fake for each case, so the call at index 0 belongs to this case.
        SlotDir slot;
        FakeVBoxManage fake(slot.path());
        fake.set_answer(c.output);
        set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
        VBOX_VM vm;
        std::string reason = "untouched";
        StderrCapture err(slot.file("stderr.txt"));
        EXPECT_EQ(c.ready, vm.is_system_ready(reason));
        std::string log = err.finish();
        // The runner calls were set through a free function, not on vm, so they would outlive this
        // case unless taken back.
        set_vbox_runner_calls(nullptr);
        EXPECT_EQ(c.reason, reason);
        EXPECT_EQ(c.warnings, count_of(log, " WARNING: "));
        EXPECT_EQ((std::vector<std::string>{"-q", "list", "hostinfo"}), fake.calls().at(0));
        // Empty output gives both messages. The plain pattern ends in a newline right after
        // "failed.", so it does not match the longer message and each is counted by itself.
        if (std::string(c.output).empty()) {
            EXPECT_EQ(1,
                      count_of(log, " WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n"));
            EXPECT_EQ(1, count_of(log, " WARNING: Communication with VM Hypervisor failed.\n"));
        }
    }
}

// Every name is put to all five checks, so it must trigger its own kind and none of the others;
// NONE must trigger nothing.
TEST(FailureClassificationTest, ErrorNamesInTheMachineLog) {
    enum { DISABLED, IN_USE, NOT_SUPPORTED, HOST_MEMORY, GUEST_MEMORY, NONE };
    struct Case {
        const char* text;
        int kind;
    };
    const Case cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", DISABLED},
        {"VERR_SVM_DISABLED", DISABLED},
        {"VERR_VMX_MSR_VMXON_DISABLED", DISABLED},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", DISABLED},
        {"VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
        {"VERR_SVM_IN_USE", IN_USE},
        {"VERR_VMX_NO_VMX", NOT_SUPPORTED},
        {"VERR_SVM_NO_SVM", NOT_SUPPORTED},
        {"VERR_EM_NO_MEMORY", HOST_MEMORY},
        {"VERR_NO_MEMORY", HOST_MEMORY},
        // The names of today's releases.
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", DISABLED},
        {"VERR_VMX_MSR_VMX_DISABLED", DISABLED},
        {"VERR_NO_LOW_MEMORY", HOST_MEMORY},
        {"VERR_NEM_NOT_AVAILABLE", IN_USE},
        {"EXIT_OUT_OF_MEMORY", GUEST_MEMORY},
        {"VERR_SOMETHING_ELSE", NONE},
        // Hyper-V, VBS or WSL2 holding VT-x, in every wording.
        {"VERR_NEM_VM_CREATE_FAILED", IN_USE},
        {"VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT", IN_USE},
        {"Raw-mode is unavailable courtesy of Hyper-V", IN_USE},
        // The host out of memory for the guest's pages.
        {"VERR_NO_PAGE_MEMORY", HOST_MEMORY},
        {"PGM: Failed to procure handy pages; rc=VERR_NO_PAGE_MEMORY", HOST_MEMORY},
        {"VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)", HOST_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VBOX_VM vm;
        // The text is placed straight into vm_log, inside a line with VirtualBox's stamp and no
        // "Guest Log:" mark, so it counts as the hypervisor's own words.
        vm.vm_log = std::string("00:00:01.000 Power up failed (") + c.text + ")\n";
        EXPECT_EQ(c.kind == DISABLED, vm.is_logged_failure_vm_extensions_disabled());
        EXPECT_EQ(c.kind == IN_USE, vm.is_logged_failure_vm_extensions_in_use());
        EXPECT_EQ(c.kind == NOT_SUPPORTED, vm.is_logged_failure_vm_extensions_not_supported());
        EXPECT_EQ(c.kind == HOST_MEMORY, vm.is_logged_failure_host_out_of_memory());
        EXPECT_EQ(c.kind == GUEST_MEMORY, vm.is_logged_failure_guest_job_out_of_memory());
    }
}

// The guest's own log lines carry text it chose: on them a host failure's
// name is no host failure; its out-of-memory report is its own to give.
TEST(FailureClassificationTest, TheGuestsLinesNameNoHostFailure) {
    struct Case {
        const char* log;
        bool host_memory, extensions_disabled, guest_memory;
    };
    // The fourth and fifth cases mix both sorts of line: the decision is made line by line, so a
    // guest line neither hides a host failure next to it nor adds one.
    const Case cases[] = {
        {"00:00:05.000 VMMDev: Guest Log: allocation failed: VERR_NO_MEMORY\n", false, false, false},
        {"00:00:05.000 VMMDev: Guest Log: VERR_SVM_DISABLED\n", false, false, false},
        {"00:00:05.000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n", false, false, true},
        // A guest line first, then VirtualBox's own.
        {"00:00:05.000 VMMDev: Guest Log: VERR_NO_MEMORY\n00:00:06.000 PGM: Failed to procure handy pages; "
         "rc=VERR_NO_MEMORY\n",
         true, false, false},
        {"00:00:01.000 Power up failed (VERR_SVM_DISABLED)\n00:00:02.000 Guest Log: hello\n", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        VBOX_VM vm;
        vm.vm_log = c.log;
        EXPECT_EQ(c.host_memory, vm.is_logged_failure_host_out_of_memory());
        EXPECT_EQ(c.extensions_disabled, vm.is_logged_failure_vm_extensions_disabled());
        EXPECT_EQ(c.guest_memory, vm.is_logged_failure_guest_job_out_of_memory());
    }
}

// A failure logged long before the end of the log (the statistics dump of
// a powered-off VM comes after it) is found although the poll's tail no
// longer holds it; the log is read when a classification is asked, also
// after it grew.
TEST_F(LogsTest, ClassificationReadsTheWholeRunsLog) {
    const std::string failure = "00:07:06.681124 PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY\n";
    const std::string vrde = "00:00:01.000 VRDE: VirtualBox Remote Desktop Extension is not available.\n";
    // This first log is long but holds no failure, so the checks after the first poll must be
    // false. They also make vm read the log once before it grows, so a result remembered from then
    // would fail the checks below.
    write_machine_log("00:00:00.100 Process ID: 4321\n" + numbered_lines(100000));
    vm.poll(false);
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    // numbered_lines() ends inside a line: the next text completes it.
    EXPECT_FALSE(vm.remote_desktop_unavailable());
    // The log goes on: the failure, then the power-off's statistics dump.
    write_machine_log("00:00:00.100 Process ID: 4321\n" + numbered_lines(100000) + vrde + failure +
                      numbered_lines(100000));
    vm.poll(false);
    // Shows that the poll's tail really has lost the failure: 100000 bytes follow it and the tail
    // holds at most 8192. The check after this one can therefore succeed only by reading the log
    // itself.
    EXPECT_EQ(std::string::npos, vm.vm_log.find("VERR_NO_MEMORY"));
    EXPECT_TRUE(vm.is_logged_failure_host_out_of_memory());
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_in_use());
    StderrCapture err(slot.file("stderr.txt"));
    // Returns true and also writes a message that quotes the log line without its time stamp.
    EXPECT_TRUE(vm.remote_desktop_unavailable());
    EXPECT_NE(std::string::npos,
              err.finish().find(" Remote desktop not announced: VBox.log says \"VRDE: VirtualBox Remote Desktop "
                                "Extension is not available.\"\n"));
    // A classification before any poll reads the log too.
    VBOX_VM fresh;
    // The name is enough to find the log; vm_log is still empty, as this object has never polled.
    fresh.job_vm_name = vm.job_vm_name;
    EXPECT_TRUE(fresh.is_logged_failure_host_out_of_memory());
}

TEST(FailureClassificationTest, OnlyTheSessionLockIsRecoverable) {
    VBOX_VM vm;
    // The code does not fit a positive 32-bit int, so the cast gives a negative number: 0x80BB0007
    // becomes -2135228409.
    EXPECT_TRUE(vm.is_virtualbox_error_recoverable(static_cast<int>(0x80BB0007u)));
    // Success (0) must not count as recoverable either, nor -1000, which run() returns when the
    // runner's time limit is reached.
    for (int code : {0, static_cast<int>(0x80080005u), static_cast<int>(0x800706BAu), ERR_TIMEOUT, -1000}) {
        EXPECT_FALSE(vm.is_virtualbox_error_recoverable(code)) << code;
    }
}

}  // namespace
