// FILE_MIRROR: each way a source log can change since the last sync, and
// what the copy costs for it.
#include "lib/file_mirror.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/scratch_dir.h"

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, so the text is in the file when
// this returns.
void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Moves a file's modification time one second on, so that a rewrite within
// the file system's time granularity still shows.
void touch_later(const std::string& path) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The access time is written back as it was; only the second entry, the modification time,
    // moves.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// 4001 bytes with the newline, the figure that stands for a full copy in the table below.
const std::string FIRST = std::string(4000, 'a') + "\n";

TEST(FileMirror, EachChangeOfTheSourceAndWhatItCosts) {
    // The change is made between the first and the second sync; the fields after it describe the
    // second sync and its result.
    struct Case {
        const char* name;
        std::function<void(ScratchDir&)> change;
        int rc;
        bool changed;
        unsigned long long bytes;  // written by the second sync
        std::string copy;          // the copy afterwards
    };
    const Case cases[] = {
        {"nothing changed", [](ScratchDir&) {}, 0, false, 0, FIRST},
        {"grew", [](ScratchDir& d) { append(d / "src", "more\n"); }, 0, true, 5, FIRST + "more\n"},
        {"shrank", [](ScratchDir& d) { d.write("src", "short\n"); }, 0, true, 6, "short\n"},
        {"rewritten in place, same size",
         [](ScratchDir& d) {
             // The size stays at 4001, so only the modification time can give the rewrite away.
             d.write("src", std::string(4000, 'b') + "\n");
             touch_later(d / "src");
         },
         0, true, 4001, std::string(4000, 'b') + "\n"},
        {"replaced by another file of the same size",
         [](ScratchDir& d) {
             // The rename puts a different file under the old name, with its own inode number,
             // though the size is the same.
             d.write("new", std::string(4000, 'c') + "\n");
             rename((d / "new").c_str(), (d / "src").c_str());
         },
         0, true, 4001, std::string(4000, 'c') + "\n"},
        {"copy changed by someone else", [](ScratchDir& d) { append(d / "copy", "x"); }, 0, true, 4001, FIRST},
        {"copy removed", [](ScratchDir& d) { unlink((d / "copy").c_str()); }, 0, true, 4001, FIRST},
        {"source removed", [](ScratchDir& d) { unlink((d / "src").c_str()); }, ERR_NOT_FOUND, false, 0, FIRST},
    };
    for (const Case& c : cases) {
        // A new folder and a new mirror for each case, so no case inherits what another one
        // recorded.
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        dir.write("src", FIRST);
        FILE_MIRROR mirror(dir / "src", dir / "copy");
        bool changed = false;
        ASSERT_EQ(0, mirror.sync(changed)) << c.name;
        EXPECT_TRUE(changed) << c.name << ": the first sync makes the copy";
        EXPECT_EQ(FIRST.size(), mirror.bytes_written()) << c.name;

        c.change(dir);
        // The counter runs on across syncs, so the cost of one is a difference. For "grew" it goes
        // from 4001 to 4006, which is 5 bytes and not a second full copy.
        unsigned long long before = mirror.bytes_written();
        EXPECT_EQ(c.rc, mirror.sync(changed)) << c.name;
        EXPECT_EQ(c.changed, changed) << c.name;
        EXPECT_EQ(c.bytes, mirror.bytes_written() - before) << c.name;
        // With the source gone the copy keeps its last contents. A copy that someone else
        // lengthened to 4002 bytes is back at 4001.
        EXPECT_EQ(c.copy, read_all(dir / "copy")) << c.name;

        // Settled: a third sync has nothing to do.
        before = mirror.bytes_written();
        // The return code is left alone here, because a removed source is still an error on the
        // third sync.
        mirror.sync(changed);
        EXPECT_FALSE(changed) << c.name << ": third sync";
        EXPECT_EQ(0u, mirror.bytes_written() - before) << c.name << ": third sync";
    }
}

TEST(FileMirror, SourceThatAppearsLaterIsCopiedWhole) {
    ScratchDir dir;
    FILE_MIRROR mirror(dir / "src", dir / "copy");
    // Starts as true to show that a failing sync sets it to false itself.
    bool changed = true;
    EXPECT_EQ(ERR_NOT_FOUND, mirror.sync(changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(-1, access((dir / "copy").c_str(), F_OK)) << "no copy of a missing source";

    dir.write("src", "late\n");
    // The same mirror object recovers once the source exists, with no call to reset it.
    EXPECT_EQ(0, mirror.sync(changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ("late\n", read_all(dir / "copy"));
}

TEST(FileMirror, ManyAppendsCostWhatTheyAdd) {
    ScratchDir dir;
    // The source exists but is empty, so the first sync in the loop already has a line to copy.
    dir.write("src", "");
    FILE_MIRROR mirror(dir / "src", dir / "copy");
    bool changed;
    std::string expected;
    for (int i = 0; i < 50; i++) {
        std::string line = "00:00:" + std::to_string(i) + ".000 line\n";
        append(dir / "src", line);
        expected += line;
        ASSERT_EQ(0, mirror.sync(changed)) << i;
    }
    EXPECT_EQ(expected, read_all(dir / "copy"));
    // The 50 lines come to 890 bytes: 10 of 17 and 40 of 18. Copying the whole file on each sync
    // would have written 22495.
    EXPECT_EQ(expected.size(), mirror.bytes_written());
}

TEST(FileMirror, UnwritableCopyIsAnErrorAndTheNextSyncStartsAfresh) {
    ScratchDir dir;
    dir.write("src", "text\n");
    ASSERT_EQ(0, mkdir((dir / "copy").c_str(), 0700));  // a directory cannot be opened for writing
    FILE_MIRROR mirror(dir / "src", dir / "copy");
    bool changed;
    EXPECT_EQ(ERR_FOPEN, mirror.sync(changed));
    ASSERT_EQ(0, rmdir((dir / "copy").c_str()));
    // The source has not changed since the failure, so this copies it only if the failed sync did
    // not count as done.
    EXPECT_EQ(0, mirror.sync(changed));
    EXPECT_EQ("text\n", read_all(dir / "copy"));
}

}  // namespace
