// A VBoxManage that never ends is stopped at the caller's time limit,
// together with everything it started, also while the runtime's 0.1 s
// interval timer keeps interrupting the wait; one that the supervisor no
// longer wants (vbm_abandon_calls) is stopped at once, and is not tried
// again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::count_of;
using fake_vbox::FakeVBoxManage;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;

namespace {

volatile sig_atomic_t alarms = 0;
void on_alarm(int) {
    alarms = alarms + 1;
}

// The interval timer as the runtime installs it: SIGALRM every 0.1 s.
class IntervalTimer {
public:
    IntervalTimer() {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~IntervalTimer() {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_;
};

// True once `pid` is gone (or only a zombie waiting for init), within 5 s.
bool process_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (kill(pid, 0) != 0) return true;
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren != std::string::npos && stat.size() > close_paren + 2 && stat[close_paren + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t pid_from(const std::string& path) {
    std::string text = read_text(path);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

struct HangCase {
    bool ignore_term;
    double min_seconds;
    double max_seconds;
};

class HangTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(HangTest, HungCommandIsEndedWithItsChildren) {
    const HangCase c = GetParam();
    SlotDir slot;
    FakeVBoxManage fake(slot.path());
    fake.set_output("partial output before the hang\n");
    fake.set_hang(c.ignore_term);
    IntervalTimer timer;

    VBOX_VM vm;
    std::string output;
    int exit_status = -1;
    double start = dtime();
    int rc = vm.vbm_popen_raw("VBoxManage -q showvminfo \"vm\" --machinereadable ", output, 1, exit_status);
    double took = dtime() - start;

    EXPECT_EQ(ERR_TIMEOUT, rc);
    // A child we had to end has no exit status of its own.
    EXPECT_EQ(0, exit_status);
    EXPECT_EQ("partial output before the hang\n", output);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, c.max_seconds);
    EXPECT_GT(alarms, 0);
    pid_t tool = pid_from(fake.state_file("hang.pid"));
    pid_t child = pid_from(fake.state_file("hang.child"));
    ASSERT_GT(tool, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_gone(tool));
    EXPECT_TRUE(process_gone(child));
}

INSTANTIATE_TEST_SUITE_P(Termination, HangTest,
                         ::testing::Values(HangCase{false, 1.0, 4.0},
                                           // SIGTERM ignored: SIGKILL after the grace period.
                                           HangCase{true, 6.0, 9.0}),
                         [](const ::testing::TestParamInfo<HangCase>& info) {
                             return std::string(info.param.ignore_term ? "IgnoringTerm" : "EndingOnTerm");
                         });

// A call that used its whole deadline is ended, traced, logged with the
// deadline and the command whether or not its failure is logged, and not
// tried again although retries were asked for: six attempts would make the
// bound six times as long.
TEST(TimeoutTest, HangingCallEndsAtItsDeadlineOnce) {
    struct Case {
        const char* command;
        const char* item;
        bool log_error, retry_failures;
    } cases[] = {
        // Neither logging nor retries, as the registration query asks.
        {"showvminfo \"vm\" --machinereadable ", "registration detection", false, false},
        {"snapshot \"vm\" take quern_10", "create new snapshot", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        SlotDir slot;
        FakeVBoxManage fake(slot.path());
        fake.set_hang(false);
        VBOX_VM vm;
        std::string command = c.command;
        std::string output;
        StderrCapture err(slot.file("err.txt"));
        EXPECT_EQ(ERR_TIMEOUT, vm.vbm_popen(command, output, c.item, c.log_error, c.retry_failures, 1, true));
        std::string log = err.finish();
        EXPECT_EQ(1u, fake.call_count());
        EXPECT_NE(std::string::npos, read_text(slot.file("vbox_trace.txt")).find("Exit Code: -182\n"));
        EXPECT_TRUE(process_gone(pid_from(fake.state_file("hang.pid"))));
        EXPECT_NE(std::string::npos, log.find(" VBoxManage call hit its deadline of 1 seconds and was ended:\n"
                                              "VBoxManage -q " +
                                              std::string(c.command) + " 2>&1\n"))
            << log;
        EXPECT_EQ(c.log_error ? 1 : 0, count_of(log, std::string("Error in ") + c.item + " for VM: -182")) << log;
    }
}

// The supervisor's hook, as a test sets it: true from `after` seconds on.
double abandon_at = 0;
bool abandon_after_a_while() {
    return dtime() >= abandon_at;
}

class AbandonTest : public ::testing::Test {
protected:
    void abandon_in(double seconds) {
        abandon_at = dtime() + seconds;
        vbm_abandon_calls = abandon_after_a_while;
    }
    ~AbandonTest() override { vbm_abandon_calls = nullptr; }
};

// A hanging call is ended as soon as the hook says so, long before its
// deadline, with everything it started, and it is not tried again.
TEST_F(AbandonTest, HangingCallEndsWhenTheHookSaysSo) {
    SlotDir slot;
    FakeVBoxManage fake(slot.path());
    fake.set_hang(false);
    IntervalTimer timer;
    VBOX_VM vm;
    abandon_in(0.5);
    std::string command = "startvm \"vm\" --type headless";
    std::string output;
    StderrCapture err(slot.file("err.txt"));
    double start = dtime();
    EXPECT_EQ(VBM_CALL_ABANDONED, vm.vbm_popen(command, output, "start VM", false, true, 600, true));
    double took = dtime() - start;
    std::string log = err.finish();
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(1u, fake.call_count());
    EXPECT_NE(std::string::npos, log.find(" VBoxManage call abandoned before its end, the task is stopping:\n"
                                          "VBoxManage -q startvm \"vm\" --type headless 2>&1\n"))
        << log;
    EXPECT_TRUE(process_gone(pid_from(fake.state_file("hang.pid"))));
    EXPECT_TRUE(process_gone(pid_from(fake.state_file("hang.child"))));
}

// The waits between attempts (up to 16 s for a locked session) are cut
// short too, and once the hook says so nothing more is started.
TEST_F(AbandonTest, WaitsBetweenAttemptsEndAndNothingMoreStarts) {
    SlotDir slot;
    FakeVBoxManage fake(slot.path());
    fake.set_output("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    fake.set_exit_status(1);
    VBOX_VM vm;
    abandon_in(1.5);
    std::string command = "controlvm \"vm\" pause";
    std::string output;
    double start = dtime();
    EXPECT_EQ(VBM_CALL_ABANDONED, vm.vbm_popen(command, output, "pause VM", false, true, 45, false));
    EXPECT_LT(dtime() - start, 2.5);
    // Attempts at 0 and 1 s; the one due at 3 s is never started.
    EXPECT_EQ(2u, fake.call_count());

    command = "controlvm \"vm\" resume";
    EXPECT_EQ(VBM_CALL_ABANDONED, vm.vbm_popen(command, output, "resume VM", true, true, 45, false));
    EXPECT_EQ(2u, fake.call_count());
}

TEST(TimeoutTest, NoLimitWaitsForTheEndDespiteSignals) {
    SlotDir slot;
    IntervalTimer timer;
    VBOX_VM vm;
    std::string output;
    int before = alarms;
    int exit_status = -1;
    // The exit status is read through the same interrupted waits. The line
    // takes the shell's place, so a script comes as one command.
    EXPECT_EQ(VBM_COMMAND_REFUSED, vm.vbm_popen_raw("sh -c 'sleep 0.5; echo done; exit 3'", output, 0, exit_status));
    EXPECT_EQ(3, exit_status);
    EXPECT_EQ("done\n", output);
    EXPECT_GT(alarms, before);
}

}  // namespace

// The wait sleeps through the output of a short command and reads it at its
// end; output beyond what the pipe holds, quick or after that first quarter
// second, must still arrive whole and in order, with the timer running.
TEST(TimeoutTest, OutputBeyondThePipesBufferArrivesWhole) {
    struct Case {
        const char* name;
        const char* line;
        size_t zeros;  // bytes of NUL before "end\n"
    };
    const Case cases[] = {
        {"quick, four pipes full", "sh -c 'head -c 262144 /dev/zero; echo end'", 262144},
        {"quick, beyond the largest pipe", "sh -c 'head -c 3145728 /dev/zero; echo end'", 3145728},
        {"after the first quarter second", "sh -c 'sleep 0.4; head -c 200000 /dev/zero; sleep 0.1; echo end'", 200000},
        {"a little at a time across it", "sh -c 'for i in 1 2 3 4 5; do head -c 30000 /dev/zero; sleep 0.1; done; echo end'",
         150000},
    };
    SlotDir slot;
    IntervalTimer timer;
    for (const Case& c : cases) {
        VBOX_VM vm;
        std::string output;
        int exit_status = -1;
        EXPECT_EQ(0, vm.vbm_popen_raw(c.line, output, 30, exit_status)) << c.name;
        EXPECT_EQ(0, exit_status) << c.name;
        EXPECT_EQ(std::string(c.zeros, '\0') + "end\n", output) << c.name;
    }
}

// The runner sleeps until something it waits for has happened: the output
// closed, the shell's exit. A wait woken on a clock instead (a look every
// few milliseconds) shows as a wake-up of the calling thread per look. An
// output of up to 1 MiB fits in the pipe: its writer never waits for the
// runner to read.
TEST(WakeupTest, TheRunnerWakesForEventsNotOnAClock) {
    struct Case {
        const char* name;
        const char* line;
        int exit_status;
        size_t bytes;
    };
    const Case cases[] = {
        // Both of its outputs closed, the shell exits 0.3 s later.
        {"output closed long before the exit", "sh -c 'exec >&- 2>&-; sleep 0.3; exit 4'", 4, 0},
        // Its one write fails, and the call with it, where the pipe cannot
        // take it all.
        {"1 MiB at once, by a writer that may not wait", "dd if=/dev/zero bs=1048576 count=1 oflag=nonblock status=none",
         0, 1048576},
    };
    // Starting the child, the close, the exit, and room for a preemption.
    const long MAX_WAKEUPS = 8;
    SlotDir slot;
    for (const Case& c : cases) {
        VBOX_VM vm;
        std::string output;
        int exit_status = -1;
        struct rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        int rc = vm.vbm_popen_raw(c.line, output, 30, exit_status);
        getrusage(RUSAGE_THREAD, &after);
        EXPECT_EQ(c.exit_status ? VBM_COMMAND_REFUSED : 0, rc) << c.name;
        EXPECT_EQ(c.exit_status, exit_status) << c.name;
        EXPECT_EQ(c.bytes, output.size()) << c.name;
        EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, MAX_WAKEUPS) << c.name;
    }
}
