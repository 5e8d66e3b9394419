/*
 * Checks that a lock file keeps other processes out, that it can be taken again after release, and
 * what a failed attempt leaves in the lock object. Forked children play the other process,
 * reporting back by exit status or through pipes. The pipes also fix the order of events, so no
 * test depends on sleeping.
 */
#include "lib/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
    // The first pipe tells the parent that the lock is held, the second tells the child to let go.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // Without this the child would hold a write end of its own, and its read below would never
        // see the end of the pipe.
        close(release[1]);
        FILE_LOCK held;
        char ok = held.lock(path.c_str()) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // Nothing is ever sent: the read returns when the parent closes its write end.
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);  // the lock goes with the process
    }
    // With the parent's copy closed, the read below returns 0 instead of hanging if the child dies
    // early.
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(path.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.locked);
    int fd = lock.fd;
    EXPECT_GE(fd, 0);

    close(release[1]);
    // The lock is gone for certain only once the holder has exited, so the retry waits for that.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(lock.lock(path.c_str()), 0);
    EXPECT_EQ(lock.fd, fd);  // the same descriptor, not a second one
    EXPECT_TRUE(lock.locked);
    close(ready[0]);
}

TEST(FileLock, UnopenableFileIsAnOpenError) {
    ScratchDir dir;
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock((dir / "no/such/dir/lock").c_str()), ERR_OPEN);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
}

}  // namespace
