// PROCESS_HANDLE against forked stand-in processes, with pidfds and in the
// way kernels without them are served: the start-time check at attach, the
// end of the process held (also as a zombie), and a process that took over
// the id of the one held, which is never signalled.
#include "lib/process_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "tests/reused_pid.h"

namespace {

// A kernel without pidfds: the call is not known.
int pidfd_open_unknown(int) {
    errno = ENOSYS;
    return -1;
}
const PROCESS_HANDLE_CALLS NO_PIDFDS = {pidfd_open_unknown};

// Runs the test body once with pidfds and once as on a kernel without them.
class ProcessHandleTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { set_process_handle_calls(GetParam() ? nullptr : &NO_PIDFDS); }
    void TearDown() override { set_process_handle_calls(nullptr); }
};

double start_of(pid_t pid) {
    unsigned long long ticks = 0;
    bool zombie = false;
    EXPECT_TRUE(read_process_start(pid, ticks, zombie)) << pid;
    return process_start_wall_time(ticks);
}

// Waits, up to 10 s, for `condition` to hold.
template <typename F>
bool wait_until_true(F condition) {
    for (double deadline = dtime_monotonic() + 10; dtime_monotonic() < deadline;) {
        if (condition()) return true;
        usleep(1000);
    }
    return condition();
}

// Clock ticks since boot now, on the clock /proc counts start times on.
unsigned long long ticks_now() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<unsigned long long>((ts.tv_sec + ts.tv_nsec / 1e9) * sysconf(_SC_CLK_TCK));
}

TEST_P(ProcessHandleTest, AttachHoldsOnlyAProcessThatStartedInTheSpan) {
    struct Case {
        const char* name;
        double from, to;  // seconds from the process's real start; from > to: no check
        bool held;
    };
    const Case cases[] = {
        {"around its start", -1, 1, true},
        {"no span given", 0, -1, true},
        {"it started after the span: it took the id later", -60, -5, false},
        {"it started before the span", 5, 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInProcess child;
        const double started = start_of(child.pid());
        PROCESS_HANDLE handle;
        const bool checked = c.from <= c.to;
        int rc = handle.attach(child.pid(), checked ? started + c.from : 0, checked ? started + c.to : -1);
        EXPECT_EQ(c.held ? 0 : ERR_NOT_FOUND, rc);
        EXPECT_EQ(child.pid(), handle.pid());
        EXPECT_EQ(!c.held, handle.ended());
        if (!c.held) {
            EXPECT_EQ(ERR_NOT_FOUND, handle.send_signal(SIGKILL));
            EXPECT_TRUE(child.alive());
        } else {
            EXPECT_EQ(0, handle.send_signal(SIGKILL));
            EXPECT_TRUE(wait_until_true([&] { return !child.alive(); }));
        }
    }
}

TEST_P(ProcessHandleTest, AProcessThatTookTheIdIsNeverSignalled) {
    StandInProcess first;
    const pid_t pid = first.pid();
    PROCESS_HANDLE handle;
    ASSERT_EQ(0, handle.attach(pid, 0, -1));
    unsigned long long first_start = 0;
    bool zombie = false;
    ASSERT_TRUE(read_process_start(pid, first_start, zombie));
    first.end();
    EXPECT_TRUE(handle.ended());
    // Start times are whole ticks: the newcomer must start in a later one.
    ASSERT_TRUE(wait_until_true([&] { return ticks_now() > first_start + 1; }));

    pid_t taken = fork_with_pid(pid);
    if (taken < 0) GTEST_SKIP() << "cannot set the next process id here";
    StandInProcess newcomer(taken);
    EXPECT_TRUE(handle.ended());
    EXPECT_EQ(ERR_NOT_FOUND, handle.send_signal(SIGKILL));
    EXPECT_EQ(ERR_NOT_FOUND, handle.send_signal(SIGSTOP));
    EXPECT_TRUE(newcomer.alive());
}

TEST_P(ProcessHandleTest, EndReadsAZombieAndAnIdWithoutProcess) {
    StandInProcess child;
    const pid_t pid_of_child = child.pid();
    PROCESS_HANDLE handle;
    ASSERT_EQ(0, handle.attach(pid_of_child, 0, -1));
    EXPECT_FALSE(handle.ended());
    kill(pid_of_child, SIGKILL);  // not reaped: a zombie from here on
    EXPECT_TRUE(wait_until_true([&] { return handle.ended(); }));
    child.end();

    // The dead child's id, and one beyond any pid_max.
    for (int pid : {static_cast<int>(pid_of_child), 99999999}) {
        SCOPED_TRACE(pid);
        PROCESS_HANDLE none;
        EXPECT_EQ(ERR_NOT_FOUND, none.attach(pid, 0, -1));
        EXPECT_TRUE(none.ended());
        EXPECT_EQ(ERR_NOT_FOUND, none.send_signal(0));
    }
    for (int pid : {0, -1}) {
        PROCESS_HANDLE bad;
        EXPECT_EQ(ERR_INVALID_PARAM, bad.attach(pid, 0, -1)) << pid;
        EXPECT_TRUE(bad.ended()) << pid;
    }
}

TEST_P(ProcessHandleTest, ACopyHoldsTheProcessOnItsOwn) {
    StandInProcess child;
    PROCESS_HANDLE copy;
    {
        PROCESS_HANDLE original;
        ASSERT_EQ(0, original.attach(child.pid(), 0, -1));
        copy = original;
        PROCESS_HANDLE constructed(original);
        original.release();
        EXPECT_EQ(0, original.pid());
        EXPECT_TRUE(original.ended());
        EXPECT_FALSE(constructed.ended());
    }
    EXPECT_EQ(child.pid(), copy.pid());
    EXPECT_FALSE(copy.ended());
    EXPECT_EQ(0, copy.send_signal(SIGKILL));
    EXPECT_TRUE(wait_until_true([&] { return copy.ended(); }));
}

INSTANTIATE_TEST_SUITE_P(Kernels, ProcessHandleTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithPidfd" : "WithoutPidfd");
                         });

TEST(Pidfd, IsCloseOnExecAndTellsTheEnd) {
    StandInProcess child;
    int fd = pidfd_for(child.pid());
    if (fd < 0 && errno == ENOSYS) GTEST_SKIP() << "no pidfds on this kernel";
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(pidfd_ended(fd));
    EXPECT_FALSE(pidfd_wait(fd, 10));
    kill(child.pid(), SIGKILL);
    EXPECT_TRUE(pidfd_wait(fd, 10000));
    close(fd);
    EXPECT_TRUE(pidfd_ended(-1));
    EXPECT_EQ(-1, pidfd_for(0));
}

}  // namespace
