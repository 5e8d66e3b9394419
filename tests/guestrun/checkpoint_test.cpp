// The checkpoint file and the guest's progress file.

#include "guestrun/checkpoint.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/durable_file.h"
#include "lib/filesys.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// True when `dir` holds nothing but `name`: no temporary file was left.
bool is_dir_empty_but(const std::string& dir, const std::string& name) {
    // An empty directory passes as well, so callers also compare the content of the file they
    // expect to find.
    DirScanner scan(dir);
    std::string entry;
    while (scan.scan(entry)) {
        if (entry != name) return false;
    }
    return true;
}

// Both times are written with six decimals, then the two ports, all on one line. The exact text
// matters because a checkpoint is read back by a later start of the task.
TEST(Checkpoint, WritesOneLineAndReadsItBack) {
    SlotDir slot;
    VBOX_VM vm;
    vm.pf_host_port = 0;
    vm.rd_host_port = 0;
    write_checkpoint(10.5, 2.25, vm);
    EXPECT_EQ("10.500000 2.250000 0 0\n", read_text(slot.file("vbox_checkpoint.txt")));
    EXPECT_TRUE(is_dir_empty_but(slot.path(), "vbox_checkpoint.txt"));

    // The start values -1 and 99 differ from what the file holds, so a read that left any of them
    // untouched would fail below.
    double elapsed = -1, cpu = -1;
    vm.pf_host_port = 99;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(10.5, elapsed);
    EXPECT_EQ(2.25, cpu);
    EXPECT_EQ(0, vm.pf_host_port);
    EXPECT_EQ(0, vm.rd_host_port);
}

// A restarted task begins with a new VBOX_VM, so the ports it used before can only come from the
// checkpoint line.
TEST(Checkpoint, PortsTravelWithTheCheckpoint) {
    SlotDir slot;
    VBOX_VM vm;
    vm.pf_host_port = 40123;
    vm.rd_host_port = 40124;
    write_checkpoint(1, 1, vm);
    write_checkpoint(7, 3, vm);  // replaces, never appends
    EXPECT_EQ("7.000000 3.000000 40123 40124\n", read_text(slot.file("vbox_checkpoint.txt")));
    VBOX_VM restarted;
    double elapsed, cpu;
    read_checkpoint(elapsed, cpu, restarted);
    EXPECT_EQ(40123, restarted.pf_host_port);
    EXPECT_EQ(40124, restarted.rd_host_port);
}

// Takes the place of fsync in the table of calls below and reports a disk error through errno, as
// the real call would.
int failing_fsync(int) {
    errno = EIO;
    return -1;
}

TEST(Checkpoint, ANewCheckpointThatCannotReachTheDiskLeavesTheOldOne) {
    // A rename that reaches the disk before the data would leave an empty
    // file after a power cut: the task would start over as new.
    SlotDir slot;
    VBOX_VM vm;
    write_checkpoint(100, 50, vm);
    // Only the middle entry fails. The write and the rename would both work, so the old content
    // can survive only if the failed sync stops the rename.
    DURABLE_FILE_CALLS no_sync = {write, failing_fsync, rename};
    set_durable_file_calls(&no_sync);
    write_checkpoint(200, 80, vm);
    // The table is taken out before no_sync goes out of scope and before other tests write their
    // checkpoints.
    set_durable_file_calls(nullptr);
    EXPECT_EQ("100.000000 50.000000 0 0\n", read_text(slot.file("vbox_checkpoint.txt")));
    // The failed attempt must also clean up after itself: a leftover temporary file would show up
    // here as a second name.
    EXPECT_TRUE(is_dir_empty_but(slot.path(), "vbox_checkpoint.txt"));
}

// One bad field spoils the whole line. In "port beyond TCP" the times 10.5 and 2.25 are fine, yet
// 70000 makes both times and both ports come back as 0.
TEST(Checkpoint, UnusableFilesStartTheTaskAsNew) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
    } cases[] = {
        {"missing", nullptr}, {"three fields", "10.5 2.25 8080\n"}, {"text", "elapsed cpu pf rd\n"},
        {"empty", ""},        {"not a number", "nan 2.25 1 2\n"},   {"negative time", "10.5 -1 1 2\n"},
        // Once taken: the client was sent a CPU time of 1e300 and a snapshot
        // was named quern_-9223372036854775808.
        {"huge elapsed time", "1e300 2.25 1 2\n"},
        {"huge CPU time", "10.5 1e300 1 2\n"},
        {"just beyond the longest time", "1000000001 2.25 1 2\n"},
        {"infinite CPU time", "10.5 inf 1 2\n"},
        {"port beyond TCP", "10.5 2.25 70000 2\n"},
        {"negative port", "10.5 2.25 1 -2\n"},
        {"port beyond int", "10.5 2.25 99999999999 2\n"},
    };
    for (const Case& c : cases) {
        // Each case gets its own slot, so "missing" and the cases after it never meet a checkpoint
        // written by another case.
        SlotDir slot;
        if (c.content) write_text(slot.file("vbox_checkpoint.txt"), c.content);
        VBOX_VM vm;
        vm.pf_host_port = 5555;  // from the job file: must not survive
        vm.rd_host_port = 6666;
        // Starting at 1 proves that the zeros are written by read_checkpoint and are not just left
        // over.
        double elapsed = 1, cpu = 1;
        read_checkpoint(elapsed, cpu, vm);
        EXPECT_EQ(0, elapsed) << c.name;
        EXPECT_EQ(0, cpu) << c.name;
        EXPECT_EQ(0, vm.pf_host_port) << c.name;
        EXPECT_EQ(0, vm.rd_host_port) << c.name;
    }
}

// The limits themselves are allowed: 1000000000 seconds and port 65535 are accepted here, while
// 1000000001 and 70000 are refused in the test above.
TEST(Checkpoint, TheLongestTimeIsTaken) {
    SlotDir slot;
    write_text(slot.file("vbox_checkpoint.txt"), "1000000000.000000 999999999.5 65535 1\n");
    VBOX_VM vm;
    double elapsed = 0, cpu = 0;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(1e9, elapsed);
    EXPECT_EQ(999999999.5, cpu);
    EXPECT_EQ(65535, vm.pf_host_port);
}

TEST(Checkpoint, AnythingButAFileIsRefusedWithoutWaiting) {
    // A FIFO at the name once hung the start-up for good.
    SlotDir slot;
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"FIFO", [] {}},
        {"link to a good file",
         [&] {
             write_text(slot.file("elsewhere.txt"), "10.5 2.25 1 2\n");
             // The link leads to a line that would be accepted, so times of 0 show that the link
             // was not followed. Its target is relative and resolves inside the slot.
             ASSERT_EQ(0, symlink("elsewhere.txt", "vbox_checkpoint.txt"));
         }},
        {"directory", [] { ASSERT_EQ(0, mkdir("vbox_checkpoint.txt", 0700)); }},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, whether a link or a directory. For a link only the
        // link itself goes, not its target.
        std::filesystem::remove_all(slot.file("vbox_checkpoint.txt"));
        // The FIFO is made here and not in `make`, because the object that owns it has to live
        // until the read is over.
        std::unique_ptr<fake_vbox::FifoInPlace> fifo;
        if (std::string(c.name) == "FIFO") {
            fifo.reset(new fake_vbox::FifoInPlace(slot.file("vbox_checkpoint.txt")));
        } else {
            c.make();
        }
        VBOX_VM vm;
        double elapsed = 1, cpu = 1;
        StderrCapture log(slot.file("log.txt"));
        // Opening a FIFO for reading normally blocks until a writer opens it. The time is taken
        // from a monotonic clock, so a change of the wall clock cannot distort the limit of one
        // second.
        double start = dtime_monotonic();
        read_checkpoint(elapsed, cpu, vm);
        double took = dtime_monotonic() - start;
        std::string text = log.finish();
        fifo.reset();
        EXPECT_LT(took, 1.0) << c.name;
        EXPECT_EQ(0, elapsed) << c.name;
        EXPECT_EQ(0, cpu) << c.name;
        EXPECT_NE(std::string::npos, text.find("vbox_checkpoint.txt is not a regular file; the task starts as new."))
            << c.name << ": " << text;
    }
}

// The last number that can be used wins, and text or "nan" after it is skipped. The result is then
// held between 0 and 1: 1.5 becomes 1 and -0.2 becomes 0. The long file has 49 bytes, so its last
// 32 begin inside the run of '#'.
TEST(FractionDone, LastNumberOfTheFileClamped) {
    struct Case {
        const char* name;
        std::string content;
        double expected;
    } cases[] = {
        {"rising", "0.1\n0.2\n0.3\n", 0.3},
        {"above one", "0.5\n1.5\n", 1},
        {"below zero", "0.5\n-0.2\n", 0},
        {"text after a number", "0.4\ndone\n", 0.4},
        {"no number", "starting\n", 0},
        {"no trailing newline", "0.1\n0.25", 0.25},
        {"not a number", "0.6\nnan\n", 0.6},
        // Only the last 32 bytes count: the early 0.9 is never seen.
        {"long file", "0.9\n" + std::string(40, '#') + "\n0.7\n", 0.7},
    };
    for (const Case& c : cases) {
        SlotDir slot;
        write_text(slot.file("progress"), c.content);
        VBOX_VM vm;
        vm.fraction_done_filename = "progress";
        // No case expects 0.55. For "no number" this shows that a readable file without a number
        // sets 0, whereas a missing file keeps the old value.
        double fraction = 0.55;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(c.expected, fraction) << c.name;
    }
}

TEST(FractionDone, FifoIsNotWaitedFor) {
    SlotDir slot;
    // Nobody opens the other end, so a plain blocking open would never return and the test would
    // hang.
    ASSERT_EQ(0, mkfifo(slot.file("progress").c_str(), 0600));
    VBOX_VM vm;
    vm.fraction_done_filename = "progress";
    double fraction = 0.42;
    read_fraction_done(fraction, vm);
    EXPECT_EQ(0.42, fraction);
}

TEST(FractionDone, NeverReadThroughALink) {
    // The guest writes the shared directory: a link there, at the end of the
    // name or on its way, could show it any host file.
    struct Case {
        const char* name;
        const char* filename;
    } cases[] = {{"link at the end", "shared/progress"}, {"link on the way", "shared/sub/progress"}};
    for (const Case& c : cases) {
        SlotDir slot;
        quern_mkdir("shared");
        quern_mkdir("host");
        write_text(slot.file("host/progress"), "0.9\n");
        ASSERT_EQ(0, symlink(slot.file("host/progress").c_str(), slot.file("shared/progress").c_str()));
        // O_NOFOLLOW on the full path would refuse only a link in the last component. This link is
        // a directory on the way, so each component has to be checked.
        ASSERT_EQ(0, symlink(slot.file("host").c_str(), slot.file("shared/sub").c_str()));
        VBOX_VM vm;
        vm.fraction_done_filename = c.filename;
        // Following either link would give the 0.9 of the host file; an unchanged 0.42 means that
        // the file was not read.
        double fraction = 0.42;
        read_fraction_done(fraction, vm);
        EXPECT_EQ(0.42, fraction) << c.name;
    }
}

// The guest changes the file between two reads every way it can: each read
// must see what the name shows now, and never a file behind a link.
TEST(FractionDone, EachReadSeesWhatTheNameShowsNow) {
    // The steps share one directory, one VBOX_VM and one fraction, so their order matters: each
    // starts from the state the step before it left. Where nothing may be read, the expected value
    // is that of the previous step.
    SlotDir slot;
    quern_mkdir("shared");
    quern_mkdir("shared/sub");
    quern_mkdir("host");
    write_text(slot.file("host/progress"), "0.9\n");
    const std::string name = "shared/sub/progress";
    const std::string path = slot.file(name);
    struct Step {
        const char* what;
        std::function<void()> change;
        double expected;
    } steps[] = {
        {"first read", [&] { write_text(path, "0.1\n"); }, 0.1},
        {"rewritten in place, same size", [&] { write_text(path, "0.2\n"); }, 0.2},
        {"grown in place", [&] { write_text(path, "0.2\n0.25\n"); }, 0.25},
        {"replaced by another file",
         [&] {
             // The rename puts a different file under the same name. A descriptor kept open from
             // an earlier read would still show the old file and its 0.25.
             write_text(slot.file("shared/sub/next"), "0.5\n");
             ASSERT_EQ(0, rename(slot.file("shared/sub/next").c_str(), path.c_str()));
         },
         0.5},
        {"replaced by a link to a host file",
         [&] {
             // The host file holds 0.9, so the expected 0.5 is the value kept from the step
             // before.
             ASSERT_EQ(0, unlink(path.c_str()));
             ASSERT_EQ(0, symlink(slot.file("host/progress").c_str(), path.c_str()));
         },
         0.5},
        {"a file again",
         [&] {
             ASSERT_EQ(0, unlink(path.c_str()));
             write_text(path, "0.6\n");
         },
         0.6},
        {"removed", [&] { ASSERT_EQ(0, unlink(path.c_str())); }, 0.6},
        {"back", [&] { write_text(path, "0.7\n"); }, 0.7},
        {"a link on the way to another file",
         [&] {
             // The directory `host` has a `progress` of its own, so the path still resolves after
             // the swap, but to 0.9. Keeping 0.7 shows that the link was refused.
             ASSERT_EQ(0, rename(slot.file("shared/sub").c_str(), slot.file("shared/old").c_str()));
             ASSERT_EQ(0, symlink(slot.file("host").c_str(), slot.file("shared/sub").c_str()));
         },
         0.7},
    };
    VBOX_VM vm;
    vm.fraction_done_filename = name;
    double fraction = 0;
    for (const Step& step : steps) {
        step.change();
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(step.expected, fraction) << step.what;
    }
}

// Not even the directory `shared` exists here. The progress must not fall back to 0 just because
// the guest has not written its file yet.
TEST(FractionDone, MissingFileKeepsTheLastProgress) {
    SlotDir slot;
    VBOX_VM vm;
    vm.fraction_done_filename = "shared/progress";
    double fraction = 0.42;
    read_fraction_done(fraction, vm);
    EXPECT_EQ(0.42, fraction);
}

}  // namespace
