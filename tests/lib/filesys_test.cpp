/*
 * Checks the path tests, directory scans, deletes, renames, copies and whole-file reads of
 * lib/filesys.h against a real file system. A test builds its files in a scratch directory owned
 * by its fixture, calls the helper, and then looks at the result separately, through stat, a read
 * of the contents or a second helper, as well as at the return code. Failure paths are checked for
 * their exact error codes, and where a helper retries, for the time it takes. The umask, the
 * stderr capture and quern_failed_file belong to the whole process, so tests that use them set
 * them up first and put the umask and stderr back.
 */
#include "lib/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "tests/lib/scratch_dir.h"

// POSIX leaves the declaration of this variable to the program; open_in_child hands it to
// posix_spawn so that the shell gets the caller's environment.
extern char** environ;

namespace {

// GoogleTest builds a new fixture object for each test, so each starts with its own scratch
// directory and names such as "a" or "dst" can recur between tests.
class FilesysTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test works on
    // paths below a directory that was not made.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    // Makes one level only: for "target/deep" the directory "target" must exist already.
    std::string mkdir_in(const std::string& name) {
        std::string p = dir / name;
        mkdir(p.c_str(), 0755);
        return p;
    }
    ScratchDir dir;
};

// Follows links, so for a link this is the target's mode. The mask drops the file type bits and
// keeps permissions, set-id and sticky bits. A path that cannot be examined gives 0, which matches
// none of the modes the tests expect.
mode_t mode_of(const std::string& p) {
    struct stat sb;
    return stat(p.c_str(), &sb) ? 0 : (sb.st_mode & 07777);
}

TEST_F(FilesysTest, TypeTestsWithAndWithoutFollowingLinks) {
    std::string file = dir.write("file", "x");
    std::string sub = mkdir_in("sub");
    std::string file_link = dir / "file_link";
    std::string dir_link = dir / "dir_link";
    std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink(file.c_str(), file_link.c_str()), 0);
    ASSERT_EQ(symlink(sub.c_str(), dir_link.c_str()), 0);
    ASSERT_EQ(symlink((dir / "gone").c_str(), dangling.c_str()), 0);

    struct Case {
        std::string path;
        // The first three columns describe the path itself, the _f columns what it leads to. So
        // file_link is a link and no file in the former, but a file in the latter; a dangling link
        // exists only for the last column.
        bool file, dir, link, file_f, dir_f, exists, exists_or_link;
    };
    const Case cases[] = {
        {file, true, false, false, true, false, true, true},
        {sub, false, true, false, false, true, true, true},
        {file_link, false, false, true, true, false, true, true},
        {dir_link, false, false, true, false, true, true, true},
        {dangling, false, false, true, false, false, false, true},
        {dir / "missing", false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const char* p = c.path.c_str();
        EXPECT_EQ(is_file(p), c.file) << p;
        EXPECT_EQ(is_dir(p), c.dir) << p;
        EXPECT_EQ(is_symlink(p), c.link) << p;
        EXPECT_EQ(is_file_follow_symlinks(p), c.file_f) << p;
        EXPECT_EQ(is_dir_follow_symlinks(p), c.dir_f) << p;
        EXPECT_EQ(quern_file_exists(p), c.exists) << p;
        EXPECT_EQ(quern_file_or_symlink_exists(p), c.exists_or_link) << p;
    }
}

TEST_F(FilesysTest, SizesAndFileSystemInfo) {
    // Starts at a value no file can have, so the 5 below must have been stored by the call.
    double size = -1;
    EXPECT_EQ(file_size(dir.write("f", "12345").c_str(), size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(file_size((dir / "missing").c_str(), size), ERR_NOT_FOUND);

    double total = 0, free = 0;
    std::string p = dir.path();
    EXPECT_EQ(get_filesystem_info(total, free, p.data()), 0);
    EXPECT_GT(total, 0);
    EXPECT_LE(free, total);
    // The failing call writes a message to stderr; capturing it lets the test check that it names
    // statvfs and keeps it out of the test output.
    testing::internal::CaptureStderr();
    std::string missing = dir / "missing";
    EXPECT_EQ(get_filesystem_info(total, free, missing.data()), ERR_STATFS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("statvfs"), std::string::npos);
}

TEST_F(FilesysTest, WorkingDirectoryPaths) {
    char cwd[QUERN_MAXPATHLEN], abs[QUERN_MAXPATHLEN];
    ASSERT_EQ(quern_getcwd(cwd), 0);
    // An empty relative path gives the working directory itself, with no slash added at the end.
    ASSERT_EQ(relative_to_absolute("", abs), 0);
    EXPECT_STREQ(abs, cwd);
    ASSERT_EQ(relative_to_absolute("a/b", abs), 0);
    EXPECT_EQ(std::string(abs), std::string(cwd) + "/a/b");
    // These characters alone fill a whole path buffer, leaving no room for the directory in front
    // or the NUL at the end.
    std::string huge(QUERN_MAXPATHLEN, 'x');
    EXPECT_EQ(relative_to_absolute(huge.c_str(), abs), ERR_BUFFER_OVERFLOW);
}

TEST_F(FilesysTest, DirScanKeepsHiddenNamesDirScannerSkipsThem) {
    dir.write(".hidden", "");
    dir.write("visible", "");
    std::vector<std::string> scanned;
    DIR* d = dir_open(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    char name[QUERN_MAXPATHLEN];
    while (dir_scan(name, d, sizeof(name)) == 0) scanned.push_back(name);
    // The end of the directory is reported with this error code, and asking again after the end
    // gives it again.
    EXPECT_EQ(dir_scan(name, d, sizeof(name)), ERR_READDIR);
    dir_close(d);
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, (std::vector<std::string>{".hidden", "visible"}));

    std::vector<std::string> visible;
    DirScanner scanner(dir.path());
    std::string entry;
    while (scanner.scan(entry)) visible.push_back(entry);
    EXPECT_EQ(visible, (std::vector<std::string>{"visible"}));

    // Constructing a scanner on a missing directory is allowed; the first scan simply finds
    // nothing.
    DirScanner missing(dir / "missing");
    EXPECT_FALSE(missing.scan(entry));
}

TEST_F(FilesysTest, DirScanCutsLongNames) {
    dir.write("abcdefgh", "");
    DIR* d = dir_open(dir.path().c_str());
    // Four bytes hold three characters and the NUL, so "abcdefgh" comes back as "abc", and the cut
    // is not reported as an error.
    char name[4];
    ASSERT_EQ(dir_scan(name, d, sizeof(name)), 0);
    EXPECT_STREQ(name, "abc");
    dir_close(d);
}

TEST_F(FilesysTest, IsDirEmpty) {
    std::string empty = mkdir_in("empty");
    EXPECT_TRUE(is_dir_empty(empty.c_str()));
    // A missing directory counts as empty, whereas a hidden file is enough to make an existing one
    // non-empty.
    EXPECT_TRUE(is_dir_empty((dir / "missing").c_str()));
    dir.write("empty/.x", "");
    EXPECT_FALSE(is_dir_empty(empty.c_str()));
}

TEST_F(FilesysTest, DirSizeCountsRegularFilesAndOptionallySubdirs) {
    dir.write("a", std::string(100, 'a'));
    dir.write(".b", std::string(20, 'b'));
    mkdir_in("sub");
    dir.write("sub/c", std::string(7, 'c'));
    ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);

    double size = -1;
    // 100 bytes in "a" and 20 in the hidden ".b" give 120; the link to "a" adds nothing. With
    // subdirectories the 7 bytes of "sub/c" make it 127.
    EXPECT_EQ(dir_size(dir.path().c_str(), size, false), 0);
    EXPECT_EQ(size, 120);
    EXPECT_EQ(dir_size(dir.path().c_str(), size, true), 0);
    EXPECT_EQ(size, 127);
    EXPECT_EQ(dir_size((dir / "missing").c_str(), size, true), ERR_OPENDIR);
    // The size was 127 before the failing call, so the error path itself resets it to 0.
    EXPECT_EQ(size, 0);
}

TEST_F(FilesysTest, CleanOutDirEmptiesTreeButNotLinkTargets) {
    ScratchDir outside;
    std::string precious = outside.write("precious", "keep me");
    std::string target = dir.path() + "/target";
    mkdir_in("target");
    dir.write("target/f", "1");
    mkdir_in("target/deep");
    dir.write("target/deep/g", "2");
    dir.write("target/.hidden", "3");
    // A cleaner that followed this link would empty the second scratch directory and delete
    // "precious".
    ASSERT_EQ(symlink(outside.path().c_str(), (target + "/outside_link").c_str()), 0);
    ASSERT_EQ(symlink("gone", (target + "/dangling").c_str()), 0);

    // Only the contents go, nested directories and hidden files included; the directory itself
    // must remain. A missing directory, tried last, is no error.
    EXPECT_EQ(clean_out_dir(target.c_str()), 0);
    EXPECT_TRUE(is_dir(target.c_str()));
    EXPECT_TRUE(is_dir_empty(target.c_str()));
    // The link went away; what it pointed to did not.
    EXPECT_EQ(ScratchDir::read(precious), "keep me");
    EXPECT_EQ(clean_out_dir((dir / "missing").c_str()), 0);
}

TEST_F(FilesysTest, MkdirIgnoresUmaskAndLeavesItAlone) {
    // This mask would cut mode 0771 down to 0750, so finding the full 0771 below shows that it was
    // not applied.
    mode_t old = umask(027);
    std::string p = dir / "made";
    EXPECT_EQ(quern_mkdir(p.c_str()), 0);
    EXPECT_EQ(mode_of(p), 0771u);
    // umask can only be read by setting it; passing the same value returns the current mask and
    // leaves it unchanged.
    EXPECT_EQ(umask(027), 027u);           // restored after the call
    EXPECT_EQ(quern_mkdir(p.c_str()), 0);  // exists already
    EXPECT_EQ(umask(027), 027u);
    umask(old);
    EXPECT_EQ(quern_mkdir((dir / "no/such/parent").c_str()), ERR_MKDIR);
    EXPECT_EQ(quern_rmdir(p.c_str()), 0);
    EXPECT_EQ(quern_rmdir(p.c_str()), ERR_RMDIR);
}

TEST_F(FilesysTest, MakeDirsCreatesAllButTheLastComponent) {
    EXPECT_EQ(quern_make_dirs(dir.path().c_str(), "a/b/c.txt"), 0);
    EXPECT_TRUE(is_dir((dir / "a").c_str()));
    EXPECT_TRUE(is_dir((dir / "a/b").c_str()));
    EXPECT_FALSE(quern_file_or_symlink_exists((dir / "a/b/c.txt").c_str()));

    EXPECT_EQ(quern_make_dirs(dir.path().c_str(), "bare.txt"), 0);
    EXPECT_FALSE(quern_file_or_symlink_exists((dir / "bare.txt").c_str()));

    // Together with the base directory this makes exactly QUERN_MAXPATHLEN characters, even before
    // a separator and the NUL are counted.
    std::string long_path(QUERN_MAXPATHLEN - dir.path().size(), 'p');
    EXPECT_EQ(quern_make_dirs(dir.path().c_str(), long_path.c_str()), ERR_BUFFER_OVERFLOW);
    dir.write("file", "");
    // "file" is a regular file, so no directory can be made below it.
    EXPECT_EQ(quern_make_dirs(dir.path().c_str(), "file/x/y"), ERR_MKDIR);
}

TEST_F(FilesysTest, FopenMissingFileForReadingFailsAtOnce) {
    double start = dtime();
    EXPECT_EQ(quern_fopen((dir / "missing").c_str(), "r"), nullptr);
    EXPECT_LT(dtime() - start, 0.1);
}

TEST_F(FilesysTest, FopenIntoMissingDirectoryFailsAfterOnePause) {
    double start = dtime();
    EXPECT_EQ(quern_fopen((dir / "no/such/f").c_str(), "w"), nullptr);
    EXPECT_LT(dtime() - start, 1.1);  // one random pause of at most 1 s
}

// True when descriptor `fd` is open in a freshly executed child shell.
bool open_in_child(int fd) {
    // The shell is a new program, so descriptors marked close-on-exec are gone by the time it
    // looks in /proc; a mere fork would still hold them.
    std::string script = "test -e /proc/self/fd/" + std::to_string(fd);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ)) {
        // Recorded as a failure because the false returned next would otherwise satisfy a caller
        // that expects the descriptor to be closed.
        ADD_FAILURE() << "cannot start /bin/sh";
        return false;
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FilesysTest, FopenStreamIsNotInheritedByChild) {
    // The plain stream shows that the probe does see inherited descriptors.
    FILE* plain = fopen(dir.write("plain", "").c_str(), "r");
    FILE* ours = quern_fopen(dir.write("ours", "").c_str(), "r");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(ours, nullptr);
    EXPECT_TRUE(open_in_child(fileno(plain)));
    EXPECT_FALSE(open_in_child(fileno(ours)));
    fclose(plain);
    fclose(ours);
}

TEST_F(FilesysTest, DeleteFile) {
    EXPECT_EQ(quern_delete_file((dir / "missing").c_str()), 0);
    std::string f = dir.write("f", "x");
    EXPECT_EQ(quern_delete_file(f.c_str()), 0);
    EXPECT_FALSE(quern_file_exists(f.c_str()));
}

TEST_F(FilesysTest, DeleteRemovesALinkNeverItsTarget) {
    std::string target = dir.write("target", "kept");
    struct Case {
        const char* name;
        // One link has a target and one has none, so deletion must work on the link itself without
        // needing the target to exist.
        std::string points_to;
    } cases[] = {{"link", target}, {"dangling", dir / "gone"}};
    for (const Case& c : cases) {
        std::string link = dir / c.name;
        ASSERT_EQ(symlink(c.points_to.c_str(), link.c_str()), 0) << c.name;
        EXPECT_EQ(quern_delete_file(link.c_str()), 0) << c.name;
        // The check must not follow links: for a dangling link quern_file_exists is false even
        // before the deletion.
        EXPECT_FALSE(quern_file_or_symlink_exists(link.c_str())) << c.name;
    }
    EXPECT_EQ(ScratchDir::read(target), "kept");
}

TEST_F(FilesysTest, DeleteThatKeepsFailingGivesUpAfterFiveSeconds) {
    // unlink of a directory fails whatever the privileges.
    std::string sub = mkdir_in("undeletable");
    // Cleared first, so that the path found here at the end can only come from this call.
    quern_failed_file[0] = 0;
    double start = dtime();
    EXPECT_EQ(quern_delete_file(sub.c_str()), ERR_UNLINK);
    double elapsed = dtime() - start;
    // The accepted time runs from 4.98 to 7.5 seconds: retries must go on for about five seconds,
    // with room for the last pause and a loaded machine.
    EXPECT_GE(elapsed, 5 - 0.02);
    EXPECT_LT(elapsed, 5 + 2.5);
    EXPECT_STREQ(quern_failed_file, sub.c_str());
}

TEST_F(FilesysTest, RenameWithinAndAcrossFileSystems) {
    std::string a = dir.write("a", "payload");
    EXPECT_EQ(quern_rename(a.c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(ScratchDir::read(dir / "b"), "payload");
    EXPECT_FALSE(quern_file_exists(a.c_str()));

    // /dev/shm is a separate file system on most machines: rename(2) fails
    // there and mv does the move. A leading "-" must not read as an option.
    struct stat here, shm;
    // The move across is tried only if both places can be examined, their device numbers differ
    // and /dev/shm is writable.
    if (stat("/dev/shm", &shm) || stat(dir.path().c_str(), &here) || here.st_dev == shm.st_dev ||
        access("/dev/shm", W_OK)) {
        GTEST_SKIP() << "no second file system to move across";
    }
    // The process id keeps test runs going on at the same time from using the same file.
    std::string src = "/dev/shm/-quern_rename_test." + std::to_string(getpid());
    FILE* f = fopen(src.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("across", f);
    fclose(f);
    std::string dst = dir / "-moved";
    EXPECT_EQ(quern_rename(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(ScratchDir::read(dst), "across");
    EXPECT_FALSE(quern_file_exists(src.c_str()));
    // This file lies outside the scratch directory, so it is removed here in case the rename left
    // it behind.
    unlink(src.c_str());
}

TEST_F(FilesysTest, RenameOfMissingFileFailsAfterRetrying) {
    double start = dtime();
    testing::internal::CaptureStderr();  // mv's complaints
    EXPECT_EQ(quern_rename((dir / "missing").c_str(), (dir / "b").c_str()), ERR_RENAME);
    testing::internal::GetCapturedStderr();
    EXPECT_GE(dtime() - start, 5 - 0.02);
}

TEST_F(FilesysTest, CopyKeepsContentsAndMode) {
    struct Case {
        const char* name;
        size_t size;
        mode_t mode;
    };
    const Case cases[] = {
        {"empty", 0, 0644},
        {"one_chunk", 65536, 0640},  // ends exactly at a chunk boundary
        {"two_chunks_and_a_bit", 2 * 65536 + 1, 0755},
        {"small", 5, 0600},
    };
    for (const Case& c : cases) {
        std::string data(c.size, 0);
        // Since 7 is odd, the bytes run through all 256 values before repeating, NUL included, so
        // a copy that treated the data as text would show.
        for (size_t i = 0; i < c.size; i++) data[i] = static_cast<char>(i * 7);
        std::string src = dir.write(std::string(c.name) + ".src", data);
        // chmod is not subject to the umask, so the source has exactly the mode the copy is
        // compared with.
        ASSERT_EQ(chmod(src.c_str(), c.mode), 0);
        std::string dst = dir / (std::string(c.name) + ".dst");
        EXPECT_EQ(quern_copy(src.c_str(), dst.c_str()), 0) << c.name;
        EXPECT_EQ(ScratchDir::read(dst), data) << c.name;
        EXPECT_EQ(mode_of(dst), c.mode) << c.name;
    }
}

TEST_F(FilesysTest, CopyThroughLinkTakesTheTargetsMode) {
    std::string src = dir.write("src", "data");
    chmod(src.c_str(), 0600);
    std::string link = dir / "link";
    ASSERT_EQ(symlink(src.c_str(), link.c_str()), 0);
    EXPECT_EQ(quern_copy(link.c_str(), (dir / "dst").c_str()), 0);
    EXPECT_EQ(mode_of(dir / "dst"), 0600u);  // not the link's 0777
}

TEST_F(FilesysTest, CopyErrors) {
    std::string src = dir.write("src", "data");
    EXPECT_EQ(quern_copy((dir / "missing").c_str(), (dir / "dst").c_str()), ERR_FOPEN);
    EXPECT_EQ(quern_copy(src.c_str(), (dir / "no/such/dst").c_str()), ERR_FOPEN);
    if (quern_file_exists("/dev/full")) {
        // Writes to /dev/full fail as on a full disk. The data is several times the 65536-byte
        // chunk, so it cannot all wait in a buffer of that size.
        std::string big = dir.write("big", std::string(200000, 'x'));
        EXPECT_EQ(quern_copy(big.c_str(), "/dev/full"), ERR_FWRITE);
    }
    // A directory opens for reading but cannot be read.
    EXPECT_EQ(quern_copy(dir.path().c_str(), (dir / "dst").c_str()), ERR_FREAD);
}

TEST_F(FilesysTest, TouchTruncateChown) {
    std::string f = dir.write("f", "0123456789");
    // A time far in the past, so a touch that set the current time would be noticed.
    struct utimbuf old_times = {1000000, 1000000};
    ASSERT_EQ(utime(f.c_str(), &old_times), 0);
    EXPECT_EQ(quern_touch_file(f.c_str()), 0);
    struct stat sb;
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1000000);  // existing file untouched
    EXPECT_EQ(sb.st_size, 10);

    std::string created = dir / "created";
    EXPECT_EQ(quern_touch_file(created.c_str()), 0);
    EXPECT_TRUE(is_file(created.c_str()));
    EXPECT_EQ(quern_touch_file((dir / "no/such/f").c_str()), -1);

    EXPECT_EQ(quern_truncate(f.c_str(), 4), 0);
    EXPECT_EQ(ScratchDir::read(f), "0123");
    EXPECT_EQ(quern_truncate((dir / "missing").c_str(), 0), ERR_TRUNCATE);

    EXPECT_EQ(quern_chown((dir / "missing").c_str(), 0), 0);  // gid 0: no-op
    // The path is missing in both calls: group 0 succeeds because nothing is attempted, while a
    // real group reaches the file and fails.
    EXPECT_EQ(quern_chown((dir / "missing").c_str(), getgid() + 1), ERR_CHOWN);
}

class ReadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch.ok());
        // The letters repeat every 26 bytes, so the ends differ: the first ten are "ABCDEFGHIJ",
        // the last ten, from offset 90, "MNOPQRSTUV". Mixing up head and tail would show.
        for (int i = 0; i < 100; i++) hundred += static_cast<char>('A' + i % 26);
        hundred_path = scratch.write("hundred", hundred);
    }
    ScratchDir scratch;
    std::string hundred;
    std::string hundred_path;
};

TEST_F(ReadFileTest, HeadAndTailLimits) {
    struct Case {
        unsigned long max_len;
        bool tail;
        std::string want;
    };
    const Case cases[] = {
        {10, true, hundred.substr(90)}, {10, false, hundred.substr(0, 10)}, {0, true, hundred},  // no limit
        {100, true, hundred},    // limit equal to the size
        {1000, false, hundred},  // limit above the size
    };
    for (const Case& c : cases) {
        // Old text in the string must be replaced, not appended to.
        std::string s = "stale";
        EXPECT_EQ(read_file_string(hundred_path.c_str(), s, c.max_len, c.tail), 0);
        EXPECT_EQ(s, c.want) << c.max_len << (c.tail ? " tail" : " head");
    }
}

TEST_F(ReadFileTest, TextEndsAtFirstNulByte) {
    // The length is given because a string built from the literal alone would stop at the embedded
    // NUL.
    std::string p = scratch.write("nul", std::string("abc\0def", 7));
    std::string s;
    EXPECT_EQ(read_file_string(p.c_str(), s), 0);
    EXPECT_EQ(s, "abc");

    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(p.c_str(), buf), 0);
    // Eight bytes are compared: the seven from the file and the NUL added behind them.
    EXPECT_EQ(memcmp(buf, "abc\0def\0", 8), 0);  // all bytes, then a NUL
    // The buffer belongs to the caller, who releases it with free.
    free(buf);
}

TEST_F(ReadFileTest, MissingFileIsNotFoundAndEmptiesString) {
    std::string s = "stale";
    EXPECT_EQ(read_file_string((scratch / "missing").c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
}

}  // namespace
