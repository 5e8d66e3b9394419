// Children started without copying the caller: what they are set up with
// before the program runs, and that they are killed with the caller.
#include "lib/child_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/guestrun/process_wait.h"

namespace {

// Runs `script` through /bin/sh with its output on a pipe; returns the
// output and stores the raw wait status.
std::string run_script(const char* script, int& status) {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
    pid_t pid = start_child("/bin/sh", argv, fds[1]);
    close(fds[1]);
    std::string output;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
        if (n > 0) output.append(buf, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    status = -1;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return output;
}

// The signals `set` holds, as a list of numbers.
std::string blocked_signals(const sigset_t& set) {
    std::string list;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&set, sig) == 1) list += std::to_string(sig) + " ";
    }
    return list;
}

struct SetupCase {
    const char* name;
    const char* script;
    const char* expected;
};

class ChildSetup : public ::testing::TestWithParam<SetupCase> {};

// The caller blocks signals and catches one, as the runtime's worker thread
// does; none of that may reach the program.
TEST_P(ChildSetup, ProgramSeesItAsStated) {
    struct sigaction caught, old_action;
    memset(&caught, 0, sizeof(caught));
    caught.sa_handler = [](int) {};
    sigaction(SIGUSR1, &caught, &old_action);
    sigset_t blocked, saved, before, after;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    pthread_sigmask(SIG_BLOCK, nullptr, &before);

    int status = 0;
    std::string output = run_script(GetParam().script, status);

    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(blocked_signals(before), blocked_signals(after)) << "the caller's mask must be as it was";
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGUSR1, &old_action, nullptr);

    EXPECT_EQ(GetParam().expected, output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(
    ChildStart, ChildSetup,
    ::testing::Values(SetupCase{"OutputOnTheGivenDescriptor", "echo hello", "hello\n"},
                      // Fields 1 and 5 of stat: pid and process group.
                      SetupCase{"LeadsItsOwnGroup", "set -- $(cat /proc/$$/stat); [ \"$1\" = \"$5\" ] && echo leader",
                                "leader\n"},
                      SetupCase{"EmptySignalMask", "grep SigBlk /proc/$$/status", "SigBlk:\t0000000000000000\n"}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

TEST(ChildStart, ProgramThatCannotRunEndsWithTheShellsStatus) {
    char* argv[] = {const_cast<char*>("missing"), nullptr};
    pid_t pid = start_child("/nonexistent/program", argv, -1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(CHILD_START_FAILED, WEXITSTATUS(status));
}

// A supervisor killed with SIGKILL takes its running command with it.
TEST(ChildStart, ChildIsKilledWhenItsStarterDies) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(report[0]);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("echo $$; exec sleep 30"),
                        nullptr};
        if (start_child("/bin/sh", argv, report[1]) < 0) _exit(1);
        close(report[1]);
        for (;;) pause();
    }
    close(report[1]);
    char buf[32] = {0};
    ssize_t n = read(report[0], buf, sizeof(buf) - 1);
    close(report[0]);
    ASSERT_GT(n, 0);
    pid_t child = static_cast<pid_t>(atoi(buf));
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, kill(child, 0)) << "running while its starter lives";

    kill(starter, SIGKILL);
    int status = 0;
    waitpid(starter, &status, 0);
    EXPECT_TRUE(process_ends(child));
    kill(child, SIGKILL);  // in case it was not
}

volatile sig_atomic_t alarms = 0;

// Starts while a 1 ms interval timer interrupts the caller all the time.
TEST(ChildStart, StartsHoldUnderAStormOfSignals) {
    struct sigaction sa, old_action;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = [](int) { alarms = alarms + 1; };
    sigaction(SIGALRM, &sa, &old_action);
    struct itimerval storm = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &storm, nullptr);

    int failures = 0;
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        std::string output = run_script("echo $((6 * 7))", status);
        if (output != "42\n" || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }

    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    EXPECT_EQ(0, failures);
    EXPECT_GT(alarms, 0);
}

}  // namespace
