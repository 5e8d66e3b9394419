// The shared directory and the copies the job makes into it.

#include "guestrun/shared_directory.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::mask_prefixes;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// Every name in `dir`, dot names too.
std::vector<std::string> entries(const std::string& dir) {
    // The directory gives its entries in no fixed order, so the names are sorted to let the tests
    // compare them with a literal list. "." and ".." are not among them, and a missing directory
    // throws.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A source bigger than one chunk of the copy, so that it is written in
// several calls.
std::string big_source() {
    // Each line carries its own number, so a chunk lost, repeated or out of order changes the
    // text. The size is tested before each append, so the result is at least 307200 bytes and may
    // run a few past.
    std::string s;
    for (int i = 0; s.size() < 300 * 1024; i++) s += "line " + std::to_string(i) + "\n";
    return s;
}

// The tests name the same files both relatively and through slot_.file(), so they need the slot to
// be the working directory.
class SharedDirectoryTest : public ::testing::Test {
protected:
    // Tests install a table that is a local of their body. Clearing it here also covers a body
    // left early by a failed ASSERT, so no later test calls through a dead table.
    ~SharedDirectoryTest() override { set_shared_copy_calls(nullptr); }
    // prepare_shared_directory with `names` to copy; the log.
    std::string prepare(const std::vector<std::string>& names) {
        VBOX_VM vm;
        vm.copy_to_shared = names;
        StderrCapture capture(slot_.file("log.txt"));
        prepare_shared_directory(vm);
        return mask_prefixes(capture.finish());
    }
    SlotDir slot_;
};

TEST_F(SharedDirectoryTest, SourceIsNeverReadThroughALink) {
    // A link in the slot (or, named "shared/x", one the guest left in its
    // folder) once put the host file it led to into the guest's folder.
    write_text(slot_.file("host_secret"), "secret");
    ASSERT_EQ(0, quern_mkdir("shared"));
    ASSERT_EQ(0, symlink(slot_.file("host_secret").c_str(), slot_.file("linked").c_str()));
    ASSERT_EQ(0, symlink(slot_.file("host_secret").c_str(), slot_.file("shared/x").c_str()));
    ASSERT_EQ(0, quern_mkdir("dir"));
    // Here the last part, "in", is a regular file and only the directory before it is a link.
    // Refusing a link at the last part alone, as O_NOFOLLOW does, would let this one through.
    ASSERT_EQ(0, symlink(slot_.file("dir").c_str(), slot_.file("via").c_str()));
    write_text(slot_.file("dir/in"), "secret");
    std::string log = prepare({"linked", "shared/x", "via/in"});
    for (const char* name : {"linked", "shared/x", "via/in"}) {
        EXPECT_NE(std::string::npos,
                  log.find(std::string("PREFIX failed to copy '") + name + "' to the shared directory.\n"))
            << name << ": " << log;
        EXPECT_NE(std::string::npos, log.find(std::string("PREFIX copy of '") + name +
                                              "': not a regular file of the slot (links are not followed)\n"))
            << name << ": " << log;
    }
    EXPECT_EQ((std::vector<std::string>{"x"}), entries("shared"));
}

TEST_F(SharedDirectoryTest, ACopyIsWholeAtItsNameAndSynced) {
    const std::string data = big_source();
    write_text(slot_.file("in.dat"), data);
    ASSERT_EQ(0, quern_mkdir("sub"));
    write_text(slot_.file("sub/in.txt"), "nested");
    ASSERT_EQ(0, quern_mkdir("shared"));
    ASSERT_EQ(0, quern_mkdir("shared/sub"));
    // The whole log is compared, so an extra line fails the test too, and the lines must come in
    // the order of the names.
    EXPECT_EQ(
        "PREFIX successfully copied 'in.dat' to the shared directory.\n"
        "PREFIX successfully copied 'sub/in.txt' to the shared directory.\n",
        prepare({"in.dat", "sub/in.txt"}));
    EXPECT_EQ(data, read_text(slot_.file("shared/in.dat")));
    EXPECT_EQ("nested", read_text(slot_.file("shared/sub/in.txt")));
    EXPECT_EQ((std::vector<std::string>{"in.dat", "sub"}), entries("shared"));  // no temporary left
}

ssize_t write_nothing(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

// The counter is static and runs on between copies. From a fresh start the first two calls write
// at most 1000 bytes each and the third fails, so the copy breaks off after 2000 bytes. The short
// writes also make the caller go on from where the last one ended.
ssize_t write_some_then_fail(int fd, const void* buf, size_t n) {
    static int calls = 0;
    if (++calls % 3 == 0) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buf, n > 1000 ? 1000 : n);
}

ssize_t write_then_die(int fd, const void* buf, size_t n) {
    static int calls = 0;
    // SIGKILL cannot be caught, so no cleanup runs and the bytes of the first two writes stay
    // behind. The source must need at least three writes, or the child survives and the check of
    // its status fails.
    if (++calls == 3) kill(getpid(), SIGKILL);
    return write(fd, buf, n);
}

TEST_F(SharedDirectoryTest, AFailedWriteLeavesNothingAtTheName) {
    // A copy cut short once stayed at its name, and the next start took it
    // as complete.
    write_text(slot_.file("in.dat"), big_source());
    ASSERT_EQ(0, quern_mkdir("shared"));
    for (auto write_call : {write_nothing, write_some_then_fail}) {
        // The real renameat2 stays in place, so the write is the only call made to fail.
        SHARED_COPY_CALLS failing = {write_call, renameat2};
        set_shared_copy_calls(&failing);
        std::string log = prepare({"in.dat"});
        EXPECT_NE(std::string::npos, log.find("PREFIX copy of 'in.dat' into the shared directory: write() failed: "))
            << log;
        EXPECT_NE(std::string::npos, log.find("PREFIX failed to copy 'in.dat' to the shared directory.\n")) << log;
        // Neither the name nor a temporary may remain; the second round also starts from this
        // empty folder.
        EXPECT_EQ(std::vector<std::string>{}, entries("shared"));
    }
}

TEST_F(SharedDirectoryTest, AKillMidCopyLeavesNoFileAtTheNameAndTheNextStartCopiesAgain) {
    const std::string data = big_source();
    write_text(slot_.file("in.dat"), data);
    ASSERT_EQ(0, quern_mkdir("shared"));
    // The kill must end only a child. The failing calls are installed there as well, so the
    // parent's later copy does not use them.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SHARED_COPY_CALLS dying = {write_then_die, renameat2};
        set_shared_copy_calls(&dying);
        VBOX_VM vm;
        vm.copy_to_shared = {"in.dat"};
        prepare_shared_directory(vm);
        // Reached only if the kill did not happen; it keeps the child from running on into the
        // parent's checks.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> left = entries("shared");
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left[0].find(SHARED_COPY_PREFIX)) << left[0];  // only the temporary

    EXPECT_EQ("PREFIX successfully copied 'in.dat' to the shared directory.\n", prepare({"in.dat"}));
    EXPECT_EQ(data, read_text(slot_.file("shared/in.dat")));
    // The leftover temporary is gone as well, so the second start both cleaned up and copied.
    EXPECT_EQ((std::vector<std::string>{"in.dat"}), entries("shared"));
}

// renameat2 as a file system without RENAME_NOREPLACE answers it.
int rename_unsupported(int, const char*, int, const char*, unsigned) {
    errno = EINVAL;
    return -1;
}

// The guest puts a file at the name between the test for it and the rename.
bool guest_races = false;
// A plain function pointer carries no state, so the race is switched by a global. The guest's file
// is written first, and then the real call runs with the caller's own flags, which decide whether
// it refuses.
int rename_after_guest(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
    if (guest_races) write_text("shared/in.txt", "guest's");
    return renameat2(old_dir, old_name, new_dir, new_name, flags);
}
int rename_unsupported_after_guest(int, const char*, int, const char*, unsigned) {
    // The file is there before EINVAL is returned, so whatever the copy tries next finds the name
    // taken.
    if (guest_races) write_text("shared/in.txt", "guest's");
    errno = EINVAL;
    return -1;
}

TEST_F(SharedDirectoryTest, TheRenameNeverReplacesWhatTheGuestPutThere) {
    struct Case {
        const char* name;
        int (*rename)(int, const char*, int, const char*, unsigned);
        bool race;
        const char* expected;  // content at the name afterwards
    } cases[] = {
        {"rename", rename_after_guest, false, "input"},
        {"link where the rename cannot refuse", rename_unsupported, false, "input"},
        {"rename, guest first", rename_after_guest, true, "guest's"},
        {"link, guest first", rename_unsupported_after_guest, true, "guest's"},
    };
    write_text(slot_.file("in.txt"), "input");
    ASSERT_EQ(0, quern_mkdir("shared"));
    for (const Case& c : cases) {
        // Each case leaves a file at the name, which would make a case without a race fail. In the
        // first round there is nothing to remove, and the error is ignored.
        unlink("shared/in.txt");
        guest_races = c.race;
        SHARED_COPY_CALLS calls = {write, c.rename};
        set_shared_copy_calls(&calls);
        std::string log = prepare({"in.txt"});
        EXPECT_EQ(c.expected, read_text(slot_.file("shared/in.txt"))) << c.name;
        // Failure must be logged exactly when the guest came first: a refused copy may not pass
        // silently, nor a good one be reported as failed.
        EXPECT_EQ(c.race, log.find("PREFIX failed to copy 'in.txt'") != std::string::npos) << c.name << ": " << log;
        // A hard link leaves the old name in place, so the temporary must be removed after a
        // success as well as after a refusal.
        EXPECT_EQ((std::vector<std::string>{"in.txt"}), entries("shared")) << c.name;
    }
}

TEST_F(SharedDirectoryTest, OnlyTheSupervisorsTemporariesAreRemovedAtStart) {
    ASSERT_EQ(0, quern_mkdir("shared"));
    write_text(slot_.file(std::string("shared/") + SHARED_COPY_PREFIX + "123.0"), "partial");
    // Opening a FIFO for reading can block until a writer comes, so this leftover has to be
    // removed by its name, without being read.
    ASSERT_EQ(0, mkfifo((std::string("shared/") + SHARED_COPY_PREFIX + "123.1").c_str(), 0600));
    write_text(slot_.file("shared/.guest_hidden"), "the guest's");
    write_text(slot_.file("shared/quern_copy.1"), "the guest's");
    // Nothing is to be copied, so the removal does not depend on a copy being asked for, and it
    // logs nothing.
    EXPECT_EQ("", prepare({}));
    EXPECT_EQ((std::vector<std::string>{".guest_hidden", "quern_copy.1"}), entries("shared"));
}

}  // namespace
