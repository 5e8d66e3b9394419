#include "lib/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/lib/scratch_dir.h"

namespace {

// Result of FILE_LOCK::lock on `path` in a forked child (locks belong to a
// process, so only another process sees them).
int lock_result_in_child(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE_LOCK other;
        int rc = other.lock(path.c_str());
        // An exit status holds only 8 bits, so the results are mapped to small numbers and back
        // again in the parent. _exit skips the exit handlers and stdio buffers that the child
        // inherited from the test program.
        _exit(rc == 0 ? 0 : rc == ERR_FCNTL ? 1 : 2);
    }
    int status;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as 3, which comes out as -9999 and matches no expected
    // result.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    return code == 0 ? 0 : code == 1 ? ERR_FCNTL : -9999;
}

// A child process that tries to lock `path` and, if it got the lock, holds
// it until release() or destruction.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) || pipe(release)) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(release[1]);
            FILE_LOCK lock;
            char ok = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char ok = 'n';
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        release_fd_ = release[1];
        locked_ = ok == 'y';
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (release_fd_ >= 0) close(release_fd_);
        release_fd_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST(FileLock, ExcludesOtherProcessesUntilUnlocked) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir / "quern_lockfile";
    FILE_LOCK lock;
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);

    ASSERT_EQ(lock.lock(path.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    EXPECT_GE(lock.fd, 0);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
    EXPECT_EQ(lock_result_in_child(path), ERR_FCNTL);

    EXPECT_EQ(lock.unlock(path.c_str()), 0);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(quern_file_exists(path.c_str()));  // deleted on release
    // The child makes the file anew and locks it, which shows that nothing of the first lock
    // remains.
    EXPECT_EQ(lock_result_in_child(path), 0);
}

TEST(FileLock, RefusedAttemptKeepsDescriptorForRetry) {
    ScratchDir dir;
    std::string path = dir / "lock";
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());

    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(path.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.locked);
    int fd = lock.fd;
    EXPECT_GE(fd, 0);

    holder.release();  // the lock goes with the process
    EXPECT_EQ(lock.lock(path.c_str()), 0);
    EXPECT_EQ(lock.fd, fd);  // the same descriptor, not a second one
    EXPECT_TRUE(lock.locked);
}

TEST(FileLock, UnopenableFileIsAnOpenError) {
    ScratchDir dir;
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock((dir / "no/such/dir/lock").c_str()), ERR_OPEN);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
}

TEST(WaitClientMutex, BusyThenFreeAndPerDirectory) {
    ScratchDir busy_dir, free_dir;
    ASSERT_TRUE(busy_dir.ok() && free_dir.ok());
    LockHolder holder(busy_dir / "lockfile");
    ASSERT_TRUE(holder.locked());

    double start = dtime();
    EXPECT_EQ(wait_client_mutex(busy_dir.path().c_str(), 0), ERR_ALREADY_RUNNING);
    EXPECT_GE(dtime() - start, 0.99);  // one attempt, one 1-second pause

    // A wait on another directory locks that directory's file, not the one
    // whose descriptor the failed attempt kept open.
    EXPECT_EQ(wait_client_mutex(free_dir.path().c_str(), 0), 0);
    LockHolder second(free_dir / "lockfile");
    EXPECT_FALSE(second.locked()) << "the free directory's lock file must be ours";
}

}  // namespace
