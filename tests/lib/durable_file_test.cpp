// Durable replacement of state files: the order of the steps, and what a
// failure at each of them leaves behind (through the system-call seam).
#include "lib/durable_file.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/lib/scratch_dir.h"

namespace {

// The names come in readdir order, which is unspecified, so callers compare lists of one name at
// most. A folder that cannot be opened gives the same empty list as an empty folder.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// What the calls did, in order: "write", "fsync file", "fsync folder",
// "rename".
std::vector<std::string> steps;

// Notes the call, then passes it on, so that the file is really written while the order is
// recorded.
ssize_t recording_write(int fd, const void* buf, size_t n) {
    steps.push_back("write");
    return write(fd, buf, n);
}
int recording_fsync(int fd) {
    struct stat st;
    // A descriptor does not tell what it was opened for, so fstat decides which of the two syncs
    // this is. If fstat itself fails, the step counts as a file sync.
    steps.push_back(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file");
    return fsync(fd);
}
int recording_rename(const char* from, const char* to) {
    steps.push_back("rename");
    return rename(from, to);
}

ssize_t failing_write(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}
// Half of the data goes out, then the disk is full.
ssize_t short_write(int fd, const void* buf, size_t n) {
    // The step list doubles as a call counter: it is empty on the first call only, so a caller
    // that goes on with the rest meets ENOSPC. The list must be cleared before each use.
    if (!steps.empty()) return failing_write(fd, buf, n);
    steps.push_back("half");
    // If the 34 bytes of the new contents come in one call, 17 reach the file and the return value
    // says so.
    return write(fd, buf, n / 2);
}
int failing_fsync(int) {
    errno = EIO;
    return -1;
}
int failing_rename(const char*, const char*) {
    errno = EXDEV;
    return -1;
}

class DurableFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        steps.clear();
    }
    // Runs after a failed ASSERT too, so no later test is left with a table that was local to this
    // one.
    void TearDown() override { set_durable_file_calls(nullptr); }
    std::string path() const { return dir_ / "state.txt"; }
    ScratchDir dir_;
};

TEST_F(DurableFileTest, ReplacesTheFileAndLeavesNothingElse) {
    // The length 8 is needed: built from the pointer alone, the string would end at the NUL after
    // "with". The empty text has to replace the one before it as well.
    const std::string contents[] = {"first\n", std::string("with\0nul", 8), "", "last\n"};
    for (const std::string& text : contents) {
        ASSERT_EQ(0, write_file_durably(path().c_str(), text)) << text.size() << " bytes";
        EXPECT_EQ(text, ScratchDir::read(path())) << text.size() << " bytes";
        EXPECT_EQ(std::vector<std::string>{"state.txt"}, entries(dir_.path())) << text.size() << " bytes";
    }
    // The mask can only be read by setting it, so it is set to 0 and put straight back. With a
    // mask of 022 the file must end up as 0644.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(0, stat(path().c_str(), &st));
    EXPECT_EQ(0666 & ~mask, st.st_mode & 0777);
}

TEST_F(DurableFileTest, DataReachesTheDiskBeforeTheNameAndTheNameAfter) {
    DURABLE_FILE_CALLS recording = {recording_write, recording_fsync, recording_rename};
    set_durable_file_calls(&recording);
    ASSERT_EQ(0, write_file_durably(path().c_str(), "checkpoint\n"));
    // Syncing the file before the rename keeps a crash from leaving the name on unwritten data.
    // Syncing the folder afterwards makes the rename itself last.
    EXPECT_EQ((std::vector<std::string>{"write", "fsync file", "rename", "fsync folder"}), steps);
}

TEST_F(DurableFileTest, AFailedStepKeepsTheOldContents) {
    struct Case {
        const char* name;
        DURABLE_FILE_CALLS calls;
        int rc;
    } cases[] = {
        {"write fails", {failing_write, fsync, rename}, ERR_WRITE},
        {"write stops half-way", {short_write, fsync, rename}, ERR_WRITE},
        {"fsync fails", {write, failing_fsync, rename}, ERR_FSYNC},
        {"rename fails", {write, fsync, failing_rename}, ERR_RENAME},
    };
    for (const Case& c : cases) {
        // The short write needs an empty list to recognise its first call.
        steps.clear();
        dir_.write("state.txt", "old contents\n");
        set_durable_file_calls(&c.calls);
        EXPECT_EQ(c.rc, write_file_durably(path().c_str(), "new contents, longer than the old\n")) << c.name;
        // The real calls are back before the next round, whatever this one did.
        set_durable_file_calls(nullptr);
        EXPECT_EQ("old contents\n", ScratchDir::read(path())) << c.name;
        // A temporary file left behind by the failed attempt would show up as a second name.
        EXPECT_EQ(std::vector<std::string>{"state.txt"}, entries(dir_.path())) << c.name;
    }
}

TEST_F(DurableFileTest, MissingFolderCreatesNothing) {
    EXPECT_EQ(ERR_FOPEN, write_file_durably((dir_ / "absent/state.txt").c_str(), "x"));
    EXPECT_TRUE(entries(dir_.path()).empty());
}

}  // namespace
