// Names resolved beneath a folder without following links. Every case runs
// twice: resolved by openat2 (where the kernel has it) and by the
// component walk.
#include "lib/path_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/scratch_dir.h"

namespace {

// The check works on the text alone, one component at a time. Only a component that is exactly
// ".." is refused, so "a..b", "..a" and "a/..b" pass. "a/../b" fails although it would end up
// beneath the folder again. Empty components, as in "a//b" and "a/", are accepted.
TEST(PathBeneath, NamesFromOutsideAreChecked) {
    const char* good[] = {"a", "a/b", "./a", "a//b", "a..b", "..a", "a/..b", "shared/progress", "a/"};
    for (const char* name : good) EXPECT_TRUE(is_name_beneath(name)) << name;
    const char* bad[] = {"", "/", "/etc/passwd", "..", "../a", "a/..", "a/../b", "a/b/../../c", "./../a"};
    for (const char* name : bad) EXPECT_FALSE(is_name_beneath(name)) << name;
    // The length 3 keeps the NUL inside the string; built from a plain literal it would stop at
    // "a", which is a good name.
    EXPECT_FALSE(is_name_beneath(std::string("a\0b", 3))) << "embedded NUL";
}

// A kernel without openat2: every path is walked one folder at a time.
long openat2_unknown(int, const char*, void*, size_t) {
    errno = ENOSYS;
    return -1;
}
const PATH_BENEATH_CALLS NO_OPENAT2 = {openat2_unknown};

// The folder "base" holds every kind of entry; "outside" is the host's, and
// nothing done beneath "base" may reach it. make_tree() builds both afresh
// in a new folder of their own, so that each case starts from the same tree.
class PathBeneathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        set_path_beneath_calls(GetParam() ? &NO_OPENAT2 : nullptr);
        make_tree();
    }
    void TearDown() override { set_path_beneath_calls(nullptr); }

    // Each call takes the next number as its folder, so a tree damaged by an earlier case is
    // simply left behind. An ASSERT that fails in here ends only this helper, not the test that
    // called it.
    void make_tree() {
        top_ = root_ / std::to_string(trees_++);
        mkdir(top_.c_str(), 0755);
        mkdir(at("outside").c_str(), 0755);
        put("outside/victim", "host file");
        mkdir(base().c_str(), 0755);
        put("base/plain", "data");
        mkdir(at("base/sub").c_str(), 0755);
        put("base/sub/inner", "inner");
        ASSERT_EQ(0, symlink(at("outside").c_str(), at("base/lnk").c_str()));
        ASSERT_EQ(0, symlink(at("outside/victim").c_str(), at("base/flink").c_str()));
        ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("base/dangling").c_str()));
        ASSERT_EQ(0, mkfifo(at("base/fifo").c_str(), 0600));
        mkdir(at("base/dir").c_str(), 0755);
        mkdir(at("base/full").c_str(), 0755);
        put("base/full/x", "x");
    }
    std::string at(const std::string& name) const { return top_ + "/" + name; }
    // ScratchDir writes names relative to its own root, while top_ is a full path, so the root and
    // its slash are cut off. With root "/tmp/s" and top_ "/tmp/s/0", substr(7) gives "0" and the
    // file becomes "0/base/plain".
    void put(const std::string& name, const std::string& text) const {
        root_.write(top_.substr(root_.path().size() + 1) + "/" + name, text);
    }
    std::string base() const { return at("base"); }
    // lstat looks at the entry itself, so a dangling link counts as present.
    bool present(const std::string& name) const {
        struct stat st;
        return lstat(at("base/" + name).c_str(), &st) == 0;
    }
    // The host's file and folder are as they were.
    void expect_outside_untouched(const std::string& label) const {
        EXPECT_EQ("host file", ScratchDir::read(at("outside/victim"))) << label;
        struct stat st;
        // "outside/new" is what creating "lnk/new" would make if the link were followed.
        EXPECT_NE(0, lstat(at("outside/new").c_str(), &st)) << label;
    }

    ScratchDir root_;
    std::string top_;
    int trees_ = 0;
};

TEST_P(PathBeneathTest, EveryKindOfName) {
    // PATH_MAX on Linux is 4096 with the closing NUL, so 4096 characters are one too many. The
    // table expects this to be reported as a bad name, not as a failed open.
    const std::string long_name(4096, 'a');
    struct Case {
        std::string name;
        BENEATH_KIND kind;
        int open_rc;       // open_beneath(O_RDONLY)
        // Zero does not say that something was removed: "missing" and "lnk/victim" expect 0 while
        // `gone` is null.
        int delete_rc;     // delete_beneath
        const char* gone;  // entry that the delete removes, or null
    } cases[] = {
        {"plain", BENEATH_KIND::FILE, 0, 0, "plain"},
        {"sub/inner", BENEATH_KIND::FILE, 0, 0, "sub/inner"},
        {"./sub//inner", BENEATH_KIND::FILE, 0, 0, "sub/inner"},
        {"missing", BENEATH_KIND::NONE, ERR_NOT_FOUND, 0, nullptr},
        {"sub/missing/x", BENEATH_KIND::NONE, ERR_NOT_FOUND, 0, nullptr},
        {"", BENEATH_KIND::NONE, ERR_BAD_FILENAME, ERR_BAD_FILENAME, nullptr},
        {".", BENEATH_KIND::NONE, ERR_BAD_FILENAME, ERR_BAD_FILENAME, nullptr},
        {"/etc/passwd", BENEATH_KIND::NONE, ERR_BAD_FILENAME, ERR_BAD_FILENAME, nullptr},
        {"..", BENEATH_KIND::NONE, ERR_BAD_FILENAME, ERR_BAD_FILENAME, nullptr},
        {"../outside/victim", BENEATH_KIND::NONE, ERR_BAD_FILENAME, ERR_BAD_FILENAME, nullptr},
        {"sub/../plain", BENEATH_KIND::NONE, ERR_BAD_FILENAME, ERR_BAD_FILENAME, nullptr},
        {long_name, BENEATH_KIND::NONE, ERR_BAD_FILENAME, ERR_BAD_FILENAME, nullptr},
        // A link in the middle leads nowhere beneath the folder.
        {"lnk/victim", BENEATH_KIND::NONE, ERR_OPEN, 0, nullptr},
        {"plain/x", BENEATH_KIND::NONE, ERR_OPEN, 0, nullptr},
        // At the end, the link itself is the entry: never opened, removed
        // without its target.
        {"flink", BENEATH_KIND::LINK, ERR_OPEN, 0, "flink"},
        {"dangling", BENEATH_KIND::LINK, ERR_OPEN, 0, "dangling"},
        {"fifo", BENEATH_KIND::OTHER, ERR_OPEN, 0, "fifo"},
        {"dir", BENEATH_KIND::DIRECTORY, ERR_OPEN, 0, "dir"},
        {"full", BENEATH_KIND::DIRECTORY, ERR_OPEN, ERR_RMDIR, nullptr},
    };
    for (const Case& c : cases) {
        // The cases delete what they name. "sub/inner" and "./sub//inner" mean the same file, so
        // the second would find nothing without a new tree.
        make_tree();
        std::string label = c.name.size() > 64 ? std::to_string(c.name.size()) + " characters" : "'" + c.name + "'";
        EXPECT_EQ(c.kind, kind_beneath(base().c_str(), c.name)) << label;
        int fd = -1;
        EXPECT_EQ(c.open_rc, open_beneath(base().c_str(), c.name, O_RDONLY, fd)) << label;
        if (c.open_rc == 0) {
            EXPECT_GE(fd, 0) << label;
            EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC) << label;
            close(fd);
        } else {
            EXPECT_EQ(-1, fd) << label;
        }
        // The delete comes last, because the kind and the open need the entry in place.
        EXPECT_EQ(c.delete_rc, delete_beneath(base().c_str(), c.name)) << label;
        if (c.gone) {
            EXPECT_FALSE(present(c.gone)) << label;
        }
        expect_outside_untouched(label);
        // Only what the case named went away.
        EXPECT_TRUE(present("lnk")) << label;
        // Deleting "full" must fail with ERR_RMDIR and not empty the folder first.
        EXPECT_TRUE(present("full/x")) << label;
    }
}

// The first create goes through a real folder and must work. The refused names then cover a link
// in the middle, a link at the end with and without a target, and "sub/new", which exists by now
// and so fails under O_EXCL.
TEST_P(PathBeneathTest, CreateNeverThroughALink) {
    int fd = -1;
    ASSERT_EQ(0, open_beneath(base().c_str(), "sub/new", O_WRONLY | O_CREAT | O_EXCL, fd));
    ASSERT_EQ(4, write(fd, "copy", 4));
    close(fd);
    EXPECT_EQ("copy", ScratchDir::read(at("base/sub/new")));
    const char* refused[] = {"lnk/new", "flink", "dangling", "sub/new"};
    for (const char* name : refused) {
        EXPECT_NE(0, open_beneath(base().c_str(), name, O_WRONLY | O_CREAT | O_EXCL, fd)) << name;
    }
    expect_outside_untouched("create");
    struct stat st;
    EXPECT_NE(0, lstat(at("nowhere").c_str(), &st)) << "a dangling link's target was created";
}

// A missing folder is told apart from a missing name: deleting an absent name gives 0, but here
// both calls give ERR_OPENDIR. kind_beneath has no error code to return and answers NONE.
TEST_P(PathBeneathTest, FolderThatCannotBeOpened) {
    EXPECT_EQ(BENEATH_KIND::NONE, kind_beneath(at("absent").c_str(), "plain"));
    int fd = -1;
    EXPECT_EQ(ERR_OPENDIR, open_beneath(at("absent").c_str(), "plain", O_RDONLY, fd));
    EXPECT_EQ(ERR_OPENDIR, delete_beneath(at("absent").c_str(), "plain"));
}

// The lambda turns the parameter into the end of the test name, as in
// "Resolution/PathBeneathTest.EveryKindOfName/Walk".
INSTANTIATE_TEST_SUITE_P(Resolution, PathBeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
