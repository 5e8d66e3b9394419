// The task's recorded state: its line, its transitions, its file.

#include "guestrun/task_state.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "lib/durable_file.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

TASK_ENDING ending(int status, bool remove_vm, bool write_output) {
    TASK_ENDING e;
    e.status = status;
    e.vm = remove_vm ? VM_END::REMOVED : VM_END::POWERED_OFF;
    e.write_output = write_output;
    return e;
}

TEST(TaskRecord, LinesReadBackAsWritten) {
    struct Case {
        TASK_RECORD record;
        const char* line;
    };
    const Case cases[] = {
        {TASK_RECORD::creating(), "vm_a creating\n"},
        {TASK_RECORD::created(2), "vm_a created 2\n"},
        {TASK_RECORD::running("quern_120", 120.25, 33.5, 1), "vm_a running quern_120 120.250000 33.500000 1\n"},
        {TASK_RECORD::ended(ending(0, true, true)), "vm_a ended 0 remove output\n"},
        {TASK_RECORD::ended(ending(194, false, false)), "vm_a ended 194 keep no-output\n"},
        // A VirtualBox result code is negative as an int.
        {TASK_RECORD::ended(ending(static_cast<int>(0x80BB0001u), true, false)),
         "vm_a ended -2135228415 remove no-output\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.line, format_task_record("vm_a", c.record)) << c.line;
        std::string whose;
        TASK_RECORD back;
        ASSERT_TRUE(parse_task_record(c.line, whose, back)) << c.line;
        EXPECT_EQ("vm_a", whose) << c.line;
        EXPECT_EQ(c.record.state, back.state) << c.line;
        EXPECT_EQ(c.record.snapshot, back.snapshot) << c.line;
        EXPECT_DOUBLE_EQ(c.record.snapshot_elapsed, back.snapshot_elapsed) << c.line;
        EXPECT_DOUBLE_EQ(c.record.snapshot_cpu, back.snapshot_cpu) << c.line;
        EXPECT_EQ(c.record.vm_deaths, back.vm_deaths) << c.line;
        EXPECT_EQ(c.record.ending.status, back.ending.status) << c.line;
        EXPECT_EQ(c.record.ending.vm, back.ending.vm) << c.line;
        EXPECT_EQ(c.record.ending.write_output, back.ending.write_output) << c.line;
    }
}

TEST(TaskRecord, LinesThatAreNoRecord) {
    const char* const bad[] = {
        "",
        "\n",
        "vm_a\n",
        "vm_a created 2",  // no newline: not whole
        "vm_a created 2\nvm_a created 3\n",
        "vm_a fresh\n",  // never written
        "vm_a paused\n",
        "vm_a creating now\n",
        "vm_a created\n",
        "vm_a created -1\n",
        "vm_a created 2x\n",
        "vm_a running quern_1 1.0 1.0\n",
        "vm_a running quern_1 -1.0 1.0 0\n",
        "vm_a running quern_1 nan 1.0 0\n",
        "vm_a running quern_1 inf 1.0 0\n",
        "vm_a running quern_1 1e300 1.0 0\n",  // once named a snapshot quern_-9223372036854775808
        "vm_a running quern_1 1.0 1e300 0\n",
        "vm_a running quern_1 1000000001 1.0 0\n",
        "vm_a running quern_1 1.0 1.0 0 extra\n",
        "vm_a ended 0 remove\n",
        "vm_a ended zero remove output\n",
        "vm_a ended 0 delete output\n",
        "vm_a ended 0 remove yes\n",
        "vm_a ended 99999999999 remove output\n",
    };
    for (const char* line : bad) {
        std::string whose;
        TASK_RECORD record = TASK_RECORD::created(5);
        EXPECT_FALSE(parse_task_record(line, whose, record)) << "[" << line << "]";
        EXPECT_EQ(TASK_STATE::CREATED, record.state) << "[" << line << "]";  // untouched
    }
}

TEST(TaskRecord, TransitionsThatProtectTheEnding) {
    const TASK_STATE all[] = {TASK_STATE::FRESH, TASK_STATE::CREATING, TASK_STATE::CREATED, TASK_STATE::RUNNING,
                              TASK_STATE::ENDED};
    for (TASK_STATE from : all) {
        // Nothing goes back to having no record, and an ended task stays
        // ended: its guest must never run again.
        EXPECT_FALSE(task_transition_allowed(from, TASK_STATE::FRESH)) << task_state_name(from);
        // Ending is allowed from FRESH as well, so a task can end before any VM was made. ENDED to
        // ENDED is refused, which keeps the first recorded status.
        EXPECT_EQ(from != TASK_STATE::ENDED, task_transition_allowed(from, TASK_STATE::ENDED)) << task_state_name(from);
        EXPECT_FALSE(task_transition_allowed(TASK_STATE::ENDED, from)) << task_state_name(from);
    }
    // A snapshot needs a complete VM; a missing one is built again.
    EXPECT_FALSE(task_transition_allowed(TASK_STATE::CREATING, TASK_STATE::RUNNING));
    EXPECT_TRUE(task_transition_allowed(TASK_STATE::RUNNING, TASK_STATE::CREATING));
    // RUNNING may follow itself because the record names a snapshot, and a later snapshot replaces
    // the earlier one.
    EXPECT_TRUE(task_transition_allowed(TASK_STATE::RUNNING, TASK_STATE::RUNNING));
}

// The loaded record lives outside the fixture, where task_record() and record_task() reach it, so
// each test starts with a load that replaces what the test before it left.
class TaskStateFile : public ::testing::Test {
protected:
    std::string load(const std::string& vm_name, TASK_STATE& state) {
        // Standard error is captured only around the load, so the returned text holds just what
        // the load logged.
        StderrCapture log(slot_.file("log.txt"));
        state = load_task_record(vm_name).state;
        return log.finish();
    }
    SlotDir slot_;
};

TEST_F(TaskStateFile, WhatALoadTakes) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        TASK_STATE expected;
        const char* logged;  // part of the log line, "" for none
    };
    const Case cases[] = {
        {"no file", nullptr, TASK_STATE::FRESH, ""},
        {"ours", "vm_a running quern_3 3.000000 1.000000 0\n", TASK_STATE::RUNNING, "Task state: vm_a running"},
        {"another task's", "vm_b ended 0 remove no-output\n", TASK_STATE::FRESH, "belongs to the VM vm_b"},
        {"garbage", "\x01\x02 ended\n", TASK_STATE::FRESH, "is not readable"},
        {"empty", "", TASK_STATE::FRESH, "is not readable"},
        {"too long", nullptr, TASK_STATE::FRESH, "is not readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one slot, so the file of the case before must go first. The bare name
        // works here only because the slot is the current directory.
        unlink(TASK_STATE_FILENAME);
        if (c.content) write_text(slot_.file(TASK_STATE_FILENAME), c.content);
        if (std::string(c.name) == "too long") {
            // This line has the right form, but its count has 2000 digits, 2014 characters with
            // the rest. It must be treated like garbage: logged as unreadable and loaded as FRESH.
            write_text(slot_.file(TASK_STATE_FILENAME), "vm_a created " + std::string(2000, '1') + "\n");
        }
        // No case expects ENDED, so a load that left the state alone would fail in each of them.
        TASK_STATE state = TASK_STATE::ENDED;
        std::string log = load("vm_a", state);
        EXPECT_EQ(c.expected, state);
        EXPECT_EQ(c.expected, task_record().state);
        if (*c.logged) {
            EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        } else {
            EXPECT_EQ("", log);
        }
    }
}

TEST_F(TaskStateFile, AnythingButAFileIsRefusedWithoutWaiting) {
    // A FIFO at the name once hung the start-up for good, and every restart
    // the same way.
    TASK_STATE state = TASK_STATE::ENDED;
    std::string log;
    double took = 0;
    {
        fake_vbox::FifoInPlace fifo(slot_.file(TASK_STATE_FILENAME));
        double start = dtime_monotonic();
        log = load("vm_a", state);
        took = dtime_monotonic() - start;
    }
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(TASK_STATE::FRESH, state);
    EXPECT_NE(std::string::npos, log.find("vbox_task_state.txt is not a regular file; the task is taken as new."))
        << log;

    unlink(TASK_STATE_FILENAME);
    write_text(slot_.file("elsewhere.txt"), "vm_a ended 0 remove no-output\n");
    ASSERT_EQ(0, symlink("elsewhere.txt", TASK_STATE_FILENAME));
    log = load("vm_a", state);
    EXPECT_EQ(TASK_STATE::FRESH, state);
    EXPECT_NE(std::string::npos, log.find("is not a regular file")) << log;
}

TEST_F(TaskStateFile, EachStepIsOnDiskBeforeItReturns) {
    TASK_STATE state;
    load("vm_a", state);
    EXPECT_TRUE(record_task(TASK_RECORD::creating()));
    EXPECT_EQ("vm_a creating\n", read_text(slot_.file(TASK_STATE_FILENAME)));
    EXPECT_TRUE(record_task(TASK_RECORD::created(0)));
    EXPECT_TRUE(record_task_ending(TASK_ENDING::finish(194).removing_vm()));
    EXPECT_EQ("vm_a ended 194 remove no-output\n", read_text(slot_.file(TASK_STATE_FILENAME)));
    // The next run of the same task reads what this one left.
    load("vm_a", state);
    EXPECT_EQ(TASK_STATE::ENDED, state);
    EXPECT_EQ(194, task_record().ending.status);
}

TEST_F(TaskStateFile, ARefusedStepWritesNothing) {
    TASK_STATE state;
    load("vm_a", state);
    ASSERT_TRUE(record_task_ending(TASK_ENDING::finish(0).removing_vm()));
    StderrCapture log(slot_.file("log.txt"));
    EXPECT_FALSE(record_task(TASK_RECORD::running("quern_9", 9, 9, 0)));
    EXPECT_NE(std::string::npos, log.finish().find("Task state running cannot follow ended"));
    EXPECT_EQ("vm_a ended 0 remove no-output\n", read_text(slot_.file(TASK_STATE_FILENAME)));
    EXPECT_EQ(TASK_STATE::ENDED, task_record().state);
}

// Stands in for rename() and fails as a disk error would: -1 with errno set.
int failing_rename(const char*, const char*) {
    errno = EIO;
    return -1;
}

TEST_F(TaskStateFile, AStepThatCannotBeWrittenKeepsTheOldFile) {
    TASK_STATE state;
    load("vm_a", state);
    ASSERT_TRUE(record_task(TASK_RECORD::created(0)));
    // Writing and syncing stay real and only the rename fails, so the new text never takes the
    // name of the state file.
    DURABLE_FILE_CALLS no_rename = {write, fsync, failing_rename};
    set_durable_file_calls(&no_rename);
    StderrCapture log(slot_.file("log.txt"));
    bool written = record_task(TASK_RECORD::running("quern_4", 4, 2, 0));
    std::string text = log.finish();
    // Null puts the real calls back. It is done before the checks because the table is a local
    // variable that must not be used after the test returns.
    set_durable_file_calls(nullptr);
    EXPECT_FALSE(written);
    EXPECT_NE(std::string::npos, text.find("Task state running could not be recorded")) << text;
    EXPECT_EQ("vm_a created 0\n", read_text(slot_.file(TASK_STATE_FILENAME)));
    // The step goes ahead all the same: the record in memory moved on.
    EXPECT_EQ(TASK_STATE::RUNNING, task_record().state);
}

}  // namespace
