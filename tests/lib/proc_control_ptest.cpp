// Process control against real child processes: CPU time of a tree,
// descendants, signals, starting programs.
#include "lib/proc_control.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/procinfo.h"

namespace {

// Reads the CPU clock of the whole calling process, all threads together. A forked child starts
// again from zero, so each child in these tests reports only its own use.
double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The target is the process's total so far, not an extra amount: a process that has already used
// 0.1 s burns only 0.2 s more for `seconds` = 0.3. The volatile variable keeps the loop from being
// optimized away.
void burn_cpu(double seconds) {
    volatile double x = 0;
    while (process_cpu_seconds() < seconds) {
        for (int i = 0; i < 10000; i++) x = x + i;
    }
}

// Owns both ends of a pipe. An end set to -1 is already closed, so closing it again, by hand or in
// the destructor, does nothing.
struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(0, pipe(fd)); }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fd[0] >= 0) close(fd[0]);
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
};

// A child that runs `body`, then blocks until every write end of `release`
// is closed, then exits 0.
template <class F>
pid_t fork_waiting_child(Pipe& release, F body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits a copy of the write end. If it kept that copy open, its own read
        // below would never see end of file and it would block forever.
        release.close_write();
        body();
        char c;
        while (read(release.fd[0], &c, 1) > 0) {
        }
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed a second time in the child.
        _exit(0);
    }
    return pid;
}

// Sends the raw bytes of `value`, so T must be trivially copyable. Values this small are written
// to a pipe in one piece, so several children can share one without mixing their bytes. A failed
// write ends the calling process, which is why only forked children call this.
template <class T>
void send_value(int fd, const T& value) {
    if (write(fd, &value, sizeof(value)) != (ssize_t)sizeof(value)) _exit(3);
}

// Blocks until a child has sent a value, so it also tells the test that the child has got that far
// in its body.
template <class T>
bool read_value(int fd, T& value) {
    return read(fd, &value, sizeof(value)) == (ssize_t)sizeof(value);
}

TEST(ProcessTree, CpuTimeOfBurningTreeMatchesWhatItUsed) {
    Pipe report, release;
    pid_t top = fork_waiting_child(release, [&] {
        for (int i = 0; i < 2; i++) {
            fork_waiting_child(release, [&] {
                burn_cpu(0.3);
                double used = process_cpu_seconds();
                send_value(report.fd[1], used);
            });
        }
        burn_cpu(0.2);
        double used = process_cpu_seconds();
        send_value(report.fd[1], used);
    });
    ASSERT_GT(top, 0);
    release.close_read();

    // The three reports come in any order, so the top process is recognised by its value: about
    // 0.2 s against at least 0.3 s for each grandchild, with a sum near 0.8 s.
    double sum = 0, top_used = 0;
    for (int i = 0; i < 3; i++) {
        double used;
        ASSERT_TRUE(read_value(report.fd[0], used));
        sum += used;
        if (used < 0.25) top_used = used;  // the top process burns least
    }
    // Everyone now blocks on `release`: their CPU times stand still.
    double tree = process_tree_cpu_time(top);
    double own = linux_cpu_time(top);

    // Both CPU times had to be read before this: it closes the last write end, and processes that
    // have ended and been collected count as zero.
    release.close_write();
    // The grandchildren are reparented when `top` ends; they end on their own.
    int status = get_exit_status(top);
    EXPECT_TRUE(WIFEXITED(status));

    // The tolerance leaves room for CPU time spent after each process took its own reading, such
    // as in sending it.
    EXPECT_NEAR(sum, tree, 0.1);
    EXPECT_NEAR(top_used, own, 0.05);
    EXPECT_EQ(0, process_tree_cpu_time(top));  // gone: no such tree
    EXPECT_EQ(0, linux_cpu_time(top));
}

TEST(Descendants, EachProcessComesBeforeItsOwnDescendants) {
    Pipe report, release;
    pid_t a = fork_waiting_child(release, [&] {
        pid_t a1 = fork_waiting_child(release, [] {});
        send_value(report.fd[1], a1);
    });
    pid_t b = fork_waiting_child(release, [] {});
    release.close_read();
    pid_t a1;
    // Once this id arrives, the grandchild is known to exist, so the listing below cannot run too
    // early to see it.
    ASSERT_TRUE(read_value(report.fd[0], a1));

    std::vector<int> pids;
    get_descendants(getpid(), pids);
    auto pos_a = std::find(pids.begin(), pids.end(), a);
    ASSERT_NE(pids.end(), pos_a);
    ASSERT_NE(pids.end(), pos_a + 1);
    EXPECT_EQ(a1, *(pos_a + 1));  // a's only child follows it at once
    EXPECT_NE(pids.end(), std::find(pids.begin(), pids.end(), b));
    // Exactly a, a1 and b: the calling process is not listed among its own descendants.
    EXPECT_EQ(3u, pids.size());

    // The vector starts filled to show that old contents are dropped even when there is nothing to
    // list.
    std::vector<int> none = {1, 2};
    get_descendants(b, none);
    EXPECT_TRUE(none.empty());

    release.close_write();
    get_exit_status(a);
    get_exit_status(b);
}

TEST(KillDescendants, ZeroSignalsEveryDescendantWithoutWaiting) {
    Pipe release;
    pid_t c1 = fork_waiting_child(release, [] {});
    pid_t c2 = fork_waiting_child(release, [] {});
    double start = dtime();
    kill_descendants(0);
    EXPECT_LT(dtime() - start, 0.5);
    for (pid_t c : {c1, c2}) {
        int status = get_exit_status(c);
        // `release` is still open, so the children can have ended only by the signal. Their status
        // can still be collected here because the call did not reap them.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

TEST(KillDescendants, ChildThatEndsAtOnceEndsTheWaitEarly) {
    Pipe release;
    pid_t c = fork_waiting_child(release, [] {});
    double start = dtime();
    kill_descendants(c);
    // The first checks find the child running or just reaped; the one after
    // finds nothing left. Far below the ten-second grace.
    EXPECT_LT(dtime() - start, 4.0);
    errno = 0;
    EXPECT_EQ(-1, waitpid(c, nullptr, WNOHANG));  // reaped by the checks
    EXPECT_EQ(ECHILD, errno);
}

TEST(KillDescendants, ChildAlreadyGoneReturnsWithoutSleeping) {
    pid_t c = fork();
    if (c == 0) _exit(0);
    get_exit_status(c);
    double start = dtime();
    kill_descendants(c);
    EXPECT_LT(dtime() - start, 0.5);
}

TEST(AnyProcessExists, CountsOnlyChildrenAndAReapedOneOnce) {
    std::vector<int> none = {getpid(), 1};  // not our children
    EXPECT_FALSE(any_process_exists(none));

    pid_t c = fork();
    if (c == 0) _exit(0);
    std::vector<int> child = {c};
    siginfo_t info;
    // Blocks until the child has ended but leaves it as a zombie, so the next check finds a
    // definite state instead of racing with the exit.
    ASSERT_EQ(0, waitid(P_PID, c, &info, WEXITED | WNOWAIT));  // ended, not reaped
    EXPECT_TRUE(any_process_exists(child));                    // reaps the ended child
    EXPECT_FALSE(any_process_exists(child));                   // then it is gone
}

TEST(Signals, SuspendAndResumeEveryDescendant) {
    Pipe release;
    pid_t c = fork_waiting_child(release, [] {});
    int status;
    suspend_or_resume_descendants(false);
    // WUNTRACED makes waitpid return for a stopped child as well. Waiting after each call confirms
    // that the state changed before the next signal is sent.
    ASSERT_EQ(c, waitpid(c, &status, WUNTRACED));
    EXPECT_TRUE(WIFSTOPPED(status));
    suspend_or_resume_descendants(true);
    ASSERT_EQ(c, waitpid(c, &status, WCONTINUED));
    EXPECT_TRUE(WIFCONTINUED(status));

    EXPECT_EQ(0, suspend_or_resume_process(c, false));
    ASSERT_EQ(c, waitpid(c, &status, WUNTRACED));
    EXPECT_TRUE(WIFSTOPPED(status));
    // The child must run again before `release` is closed: while stopped it could not act on the
    // end of file, and collecting its exit status would hang.
    EXPECT_EQ(0, suspend_or_resume_process(c, true));

    release.close_write();
    status = get_exit_status(c);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(-1, suspend_or_resume_process(c, true));  // gone
}

TEST(Signals, KillProgramAndExistence) {
    Pipe release;
    pid_t c = fork_waiting_child(release, [] {});
    EXPECT_TRUE(process_exists(c));
    EXPECT_EQ(0, kill_program(c));
    int status = get_exit_status(c);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(process_exists(c));
    // From here the child is reaped and its id unused. Each function reports that in its own way:
    // false, ERR_KILL or ERR_NOT_FOUND.
    EXPECT_EQ(ERR_KILL, kill_program(c));
    EXPECT_EQ(ERR_NOT_FOUND, get_exit_status(c));
    EXPECT_TRUE(process_exists(getpid()));
}

TEST(Signals, AZombieHasEnded) {
    // A killed process that nobody collected yet still exists for kill(0):
    // only its state tells that it is gone.
    Pipe release;
    pid_t c = fork_waiting_child(release, [] {});
    EXPECT_FALSE(process_has_ended(c));
    ASSERT_EQ(0, kill_program(c));
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, c, &info, WEXITED | WNOWAIT));  // ended, not collected
    EXPECT_TRUE(process_exists(c));
    EXPECT_TRUE(process_has_ended(c));
    get_exit_status(c);
    // A process counts as ended both as a zombie and once its id has no process at all.
    EXPECT_TRUE(process_has_ended(c));
    EXPECT_FALSE(process_has_ended(getpid()));
}

TEST(Signals, GroupAddressingIdsAreRefused) {
    // kill(0, ...) and kill(-1, ...) would hit this test's own process group
    // or every process of the user.
    for (int pid : {0, -1}) {
        EXPECT_EQ(ERR_INVALID_PARAM, kill_program(pid));
        EXPECT_FALSE(process_exists(pid));
        EXPECT_EQ(-1, suspend_or_resume_process(pid, false));
    }
    std::vector<int> ids = {0, -1};
    kill_all(ids);
    // kill_all's result is not looked at here; that the test is still running to make this check
    // is the evidence that neither id was signalled.
    EXPECT_TRUE(process_exists(getpid()));
}

TEST(Signals, ProcessOfAnotherUserExists) {
    // Taken before the fork, because getpid() in the child would give the child's own id.
    const int owner_pid = getpid();
    pid_t c = fork();
    if (c == 0) {
        // As root, become nobody: this test process is then another user's.
        if (getuid() == 0 && setuid(65534) != 0) _exit(2);
        // The exit code names the outcome: 0 if the process was found, 1 if it was not, 2 if the
        // change of user failed.
        _exit(process_exists(getuid() == 0 ? 1 : owner_pid) ? 0 : 1);
    }
    int status = get_exit_status(c);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

class RunProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/run_program_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string dir;
};

TEST_F(RunProgram, RunsInDirectoryWithArguments) {
    // After the script, sh takes the next argument as $0 and the one after it as $1, so "first
    // arg" lands in the file `arg`. The array has no closing null; its length is passed as 5.
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)"pwd > where; echo \"$1\" > arg", (char*)"sh", (char*)"first arg"};
    int pid = 0;
    ASSERT_EQ(0, run_program(dir.c_str(), "/bin/sh", 5, argv, 0, pid));
    ASSERT_GT(pid, 0);
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text;
    ASSERT_EQ(0, read_file_string((dir + "/where").c_str(), text));
    char real[4096];
    // The shell may print the directory with symbolic links resolved, for instance where /tmp is
    // one, so the expected path is resolved too.
    ASSERT_NE(nullptr, realpath(dir.c_str(), real));
    EXPECT_EQ(std::string(real) + "\n", text);
    ASSERT_EQ(0, read_file_string((dir + "/arg").c_str(), text));
    EXPECT_EQ("first arg\n", text);
}

TEST_F(RunProgram, FailuresEndTheChildWithErrno) {
    struct Case {
        const char* dir;
        const char* file;
    } cases[] = {
        {nullptr, "/no/such/program"},
        {"/no/such/dir", "/bin/true"},
    };
    for (const Case& c : cases) {
        char* argv[] = {(char*)"x"};
        int pid = 0;
        // Starting succeeds even though the program cannot run: the error arises in the child,
        // from the missing program in one case and the missing directory in the other, and shows
        // only in its exit status.
        ASSERT_EQ(0, run_program(c.dir, c.file, 1, argv, 0, pid));
        int status = get_exit_status(pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.file;
        EXPECT_EQ(ENOENT, WEXITSTATUS(status)) << c.file;
    }
}

TEST_F(RunProgram, WaitReportsProgramThatEndedAtOnce) {
    char* argv[] = {(char*)"true"};
    // An arbitrary marker, to show that a failed start leaves the caller's variable alone.
    int pid = 12345;
    double start = dtime();
    EXPECT_EQ(-1, run_program(nullptr, "/bin/true", 1, argv, 1, pid));
    // With a wait of 1 the call is expected to take about three seconds before it reports the
    // ended program; 2.9 allows for slight timing error.
    EXPECT_GE(dtime() - start, 2.9);
    EXPECT_EQ(12345, pid);  // untouched
}

}  // namespace
