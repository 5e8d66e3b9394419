// Hand-offs between the client, the guest and the VM: floppy contents,
// remote-desktop file, throttles from the client's preferences, trigger
// files and the periodic trickle-up. The runtime is not started, so it runs
// standalone: trickle-ups land in "trickle_up.xml" and announcements go
// nowhere.

#include "guestrun/handoffs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "guestrun/supervisor.h"
#include "guestrun/vbox_vm.h"
#include "lib/filesys.h"
#include "runtime/app_init_data.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::FakeVBoxManage;
using fake_vbox::mask_prefixes;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// The limit is cut to a whole percent and held between 1 and 100, so 75.9 gives 75 and 0.5 gives
// 1, not 0. Zero means that no limit is set and yields 100, while a negative value is taken as a
// limit and ends at the lower bound, 1.
TEST(Throttles, CpuPercentFromTheUsageLimit) {
    struct Case {
        double limit;
        int expected;
    } cases[] = {
        {0, 100},   {0.5, 1},   {1, 1},
        {75.9, 75}, {100, 100}, {1e300, 100},  // beyond int: the bound, never a wrapped value
        {-5, 1},    {NAN, 100},                // not a number: no limit
    };
    // The checks of all rows share this line, so the streamed limit is what tells which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(c.expected, cpu_usage_percent(c.limit)) << c.limit;
}

// Limits go in as bytes per second and come out in KiB. A zero side means "not set" and must drop
// out of the comparison: with 0 down and 50 KiB up the answer is 50, not the smaller number 0. As
// a result of 0 stands for no limit, 500 bytes, which truncates to 0 KiB, has to be raised to 1,
// or a strict limit would turn into none.
TEST(Throttles, NetworkLimitIsTheSmallerOfThoseSet) {
    struct Case {
        double down, up;
        int expected;
    } cases[] = {
        {100 * 1024, 50 * 1024, 50},
        {50 * 1024, 100 * 1024, 50},
        {0, 50 * 1024, 50},
        {50 * 1024, 0, 50},
        {0, 0, 0},
        {1500, 0, 1},         // truncated KiB/s
        {500, 0, 1},          // a tiny limit stays a limit
        {1e300, 0, INT_MAX},  // beyond int: the largest, never a wrapped value
        {NAN, 0, 0},          // not a number: no limit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, network_usage_kilobytes(c.down, c.up)) << c.down << " " << c.up;
    }
}

class HandoffTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so slot_ has to stay declared above
    // vbox_, which takes its path here.
    HandoffTest() : vbox_(slot_.path()) {
        vm_.vm_name = "quern_test";
        vm_.vbox_version = "7.0.20";
    }
    // Several captures in one test may reuse this path, one after the other; each is expected to
    // return only what was logged during its own life.
    std::string log_file() const { return slot_.file("log.txt"); }
    SlotDir slot_;
    FakeVBoxManage vbox_;
    VBOX_VM vm_;
    APP_INIT_DATA aid_;
    HANDOFF_STATE hs_;
};

// Takes the preferences through both conversions to the log: 75.9 becomes 75%, and the smaller of
// 100 and 50 KiB/s becomes 50KB. The CPU line must come first, since the whole text is compared.
TEST_F(HandoffTest, ThrottlesAppliedFromPreferences) {
    aid_.global_prefs.cpu_usage_limit = 75.9;
    aid_.global_prefs.max_bytes_sec_down = 100 * 1024;
    aid_.global_prefs.max_bytes_sec_up = 50 * 1024;
    StderrCapture capture(log_file());
    set_throttles(aid_, vm_);
    EXPECT_EQ(
        "PREFIX Setting CPU throttle for VM. (75%)\n"
        "PREFIX Setting network throttle for VM. (50KB)\n",
        mask_prefixes(capture.finish()));
}

TEST_F(HandoffTest, NoByteLimitsLeaveTheNetworkAlone) {
    StderrCapture capture(log_file());
    set_throttles(aid_, vm_);
    EXPECT_EQ("PREFIX Setting CPU throttle for VM. (100%)\n", mask_prefixes(capture.finish()));
    // The single call is the CPU throttle. With both byte limits unset, no network command is
    // issued at all, not even one that would set it to unlimited.
    EXPECT_EQ(1u, vbox_.call_count());
}

// enable_cern_dataformat switches the floppy from a copy of init_data.xml to these lines; no
// init_data.xml exists here, so the values can only come from aid_.
TEST_F(HandoffTest, FloppyCarriesTheTaskIdentityAsKeyValueLines) {
    vm_.enable_cern_dataformat = true;
    strcpy(aid_.user_name, "Ada");
    strcpy(aid_.authenticator, "abc123");
    aid_.userid = 17;
    aid_.hostid = 4242;
    aid_.user_total_credit = 1234.5;
    // 0.1 has no exact binary form, so it shows that credits are written with 17 significant
    // digits, enough to read the same double back. 1234.5 is exact and stays short.
    aid_.host_total_credit = 0.1;
    EXPECT_EQ(
        "QUERN_USERNAME=Ada\n"
        "QUERN_AUTHENTICATOR=abc123\n"
        "QUERN_USERID=17\n"
        "QUERN_HOSTID=4242\n"
        "QUERN_USER_TOTAL_CREDIT=1234.5\n"
        "QUERN_HOST_TOTAL_CREDIT=0.10000000000000001\n",
        floppy_contents(aid_, vm_));
}

// With the data-format flag left alone, the floppy is the file itself. The tab, the entity and the
// final newline would show up any parsing and rewriting on the way.
TEST_F(HandoffTest, FloppyCarriesTheInitDataByteForByte) {
    std::string init_data("<app_init_data>\n<slot>3</slot>\n\t<odd>&amp;</odd>\n</app_init_data>\n");
    write_text(slot_.file("init_data.xml"), init_data);
    EXPECT_EQ(init_data, floppy_contents(aid_, vm_));
}

// No init_data.xml is written, so the read fails. The caller gets an empty string and the log line
// is the only sign of the failure.
TEST_F(HandoffTest, UnreadableInitDataGivesAnEmptyFloppy) {
    StderrCapture capture(log_file());
    EXPECT_EQ("", floppy_contents(aid_, vm_));
    EXPECT_EQ("PREFIX can't write init_data.xml to floppy abstration device\n", mask_prefixes(capture.finish()));
}

// The default port counts as "no remote desktop", so the first call must leave no file behind;
// only the second, with a port set, writes one.
TEST_F(HandoffTest, RemoteDesktopFileOnlyWithAPort) {
    set_remote_desktop_info(aid_, vm_);
    EXPECT_FALSE(quern_file_exists(REMOTE_DESKTOP_FILENAME));
    vm_.rd_host_port = 3390;
    set_remote_desktop_info(aid_, vm_);
    EXPECT_EQ("<remote_desktop>\n  <host_port>3390</host_port>\n</remote_desktop>\n",
              read_text(slot_.file(REMOTE_DESKTOP_FILENAME)));
}

// The order comes from trickle_trigger_files, not from the alphabet or from when the files were
// made: "second" is listed first and goes out first. "absent" has no file and is passed over
// without a log line.
TEST_F(HandoffTest, TrickleTriggersSentInJobOrderAndDeleted) {
    quern_mkdir("shared");
    vm_.trickle_trigger_files = {"second", "first", "absent"};
    write_text(slot_.file("shared/first"), "<a>1</a>");
    write_text(slot_.file("shared/second"), "<b>2</b>");
    StderrCapture capture(log_file());
    check_trickle_triggers(hs_, vm_);
    // The slot holds one message until the client takes it: the second
    // trigger waits for a later check, and a check while the message is
    // still there sends and logs nothing.
    EXPECT_EQ("<variety>second</variety>\n<b>2</b>", read_text(slot_.file("trickle_up.xml")));
    EXPECT_FALSE(quern_file_exists("shared/second"));
    EXPECT_TRUE(quern_file_exists("shared/first"));
    check_trickle_triggers(hs_, vm_);
    EXPECT_EQ("<variety>second</variety>\n<b>2</b>", read_text(slot_.file("trickle_up.xml")));
    // Renaming the message plays the client collecting it, which frees the slot for the next
    // trigger.
    ASSERT_EQ(0, rename("trickle_up.xml", "collected_1"));
    check_trickle_triggers(hs_, vm_);
    EXPECT_EQ("<variety>first</variety>\n<a>1</a>", read_text(slot_.file("trickle_up.xml")));
    EXPECT_FALSE(quern_file_exists("shared/first"));
    // Three checks leave two lines: the middle one found the slot occupied, and a trigger is
    // logged only when it is really sent.
    EXPECT_EQ(
        "PREFIX sent trickle-up of variety second\n"
        "PREFIX sent trickle-up of variety first\n",
        mask_prefixes(capture.finish()));
}

TEST_F(HandoffTest, TriggerFilesThatAreNotPlainFilesAreNeverRead) {
    // The guest owns the shared directory: a link could name any host file,
    // a FIFO would block the supervisor.
    quern_mkdir("shared");
    write_text(slot_.file("secret"), "host secret");
    ASSERT_EQ(0, symlink(slot_.file("secret").c_str(), slot_.file("shared/link").c_str()));
    ASSERT_EQ(0, mkfifo(slot_.file("shared/fifo").c_str(), 0600));
    vm_.trickle_trigger_files = {"link", "fifo"};
    StderrCapture capture(log_file());
    // One check deals with both entries. Neither produces a message, so the first does not hold up
    // the second as a sent trickle would.
    check_trickle_triggers(hs_, vm_);
    EXPECT_EQ(
        "PREFIX can't read trickle trigger file link\n"
        "PREFIX can't read trickle trigger file fifo\n",
        mask_prefixes(capture.finish()));
    EXPECT_FALSE(quern_file_exists("trickle_up.xml"));
    EXPECT_FALSE(quern_file_or_symlink_exists("shared/link"));
    EXPECT_FALSE(quern_file_or_symlink_exists("shared/fifo"));
    // Removing the trigger must delete the link itself and leave its target as it was.
    EXPECT_EQ("host secret", read_text(slot_.file("secret")));
}

// Both names lead to existing regular files, so a check of the file type alone would accept them,
// send their contents and then delete them. Instead they are treated like absent triggers: nothing
// is logged, sent or removed, and the completion time stays 0.
TEST_F(HandoffTest, TriggerNamesStayBeneathTheSharedDirectory) {
    // "shared/lnk" is the guest's link to a host folder; "../init_data.xml"
    // names the task description (it holds the authenticator).
    quern_mkdir("shared");
    quern_mkdir("host");
    write_text(slot_.file("host/victim"), "host file");
    write_text(slot_.file("init_data.xml"), "<app_init_data/>");
    ASSERT_EQ(0, symlink(slot_.file("host").c_str(), slot_.file("shared/lnk").c_str()));
    vm_.trickle_trigger_files = {"lnk/victim", "../init_data.xml"};
    vm_.completion_trigger_file = "../init_data.xml";
    hs_.completion_detect_time = 0;
    StderrCapture capture(log_file());
    check_trickle_triggers(hs_, vm_);
    check_completion_trigger(hs_, vm_);
    EXPECT_EQ("", mask_prefixes(capture.finish()));
    EXPECT_FALSE(quern_file_exists("trickle_up.xml"));
    EXPECT_EQ("host file", read_text(slot_.file("host/victim")));
    EXPECT_EQ("<app_init_data/>", read_text(slot_.file("init_data.xml")));
    EXPECT_TRUE(is_symlink("shared/lnk"));
    EXPECT_EQ(0, hs_.completion_detect_time);
}

// Each case checks three times but expects one line. For the first two, removal silences the later
// checks; "full_dir" cannot be removed and is still there, so the report itself has to be
// remembered between checks. It is remembered per name: hs_ is shared by the cases, and a later
// name is still logged.
TEST_F(HandoffTest, TriggerThatIsNoFileIsLoggedOnceAndRemoved) {
    struct Case {
        const char* name;
        bool removed;
    } cases[] = {{"dangling", true}, {"empty_dir", true}, {"full_dir", false}};
    quern_mkdir("shared");
    ASSERT_EQ(0, symlink(slot_.file("nowhere").c_str(), slot_.file("shared/dangling").c_str()));
    quern_mkdir("shared/empty_dir");
    quern_mkdir("shared/full_dir");
    write_text(slot_.file("shared/full_dir/data"), "the guest's");
    for (const Case& c : cases) {
        vm_.trickle_trigger_files = {c.name};
        StderrCapture capture(log_file());
        for (int check = 0; check < 3; check++) check_trickle_triggers(hs_, vm_);
        EXPECT_EQ(std::string("PREFIX can't read trickle trigger file ") + c.name + "\n",
                  mask_prefixes(capture.finish()))
            << c.name;
        EXPECT_EQ(!c.removed, quern_file_or_symlink_exists((std::string("shared/") + c.name).c_str())) << c.name;
    }
    // The removal must not be recursive: a directory with contents stays, contents included.
    EXPECT_EQ("the guest's", read_text(slot_.file("shared/full_dir/data")));
}

// The link points to an existing regular file, so following it would pass for a finished job. The
// entry itself is judged, logged and removed, and the detection time stays 0, which means "not
// seen yet".
TEST_F(HandoffTest, CompletionTriggerThatIsNoFileDoesNotEndTheJob) {
    struct Case {
        const char* name;
        const char* logged;
    } cases[] = {
        {"link", "PREFIX completion trigger file link is not a regular file\n"},
        {"fifo", "PREFIX completion trigger file fifo is not a regular file\n"},
    };
    quern_mkdir("shared");
    write_text(slot_.file("vbox_job.xml"), "<vbox_job/>");
    ASSERT_EQ(0, symlink(slot_.file("vbox_job.xml").c_str(), slot_.file("shared/link").c_str()));
    ASSERT_EQ(0, mkfifo(slot_.file("shared/fifo").c_str(), 0600));
    for (const Case& c : cases) {
        vm_.completion_trigger_file = c.name;
        hs_.completion_detect_time = 0;
        StderrCapture capture(log_file());
        check_completion_trigger(hs_, vm_);
        // The first check has already removed the entry, so this one must find nothing and add no
        // second line.
        check_completion_trigger(hs_, vm_);
        EXPECT_EQ(c.logged, mask_prefixes(capture.finish())) << c.name;
        EXPECT_EQ(0, hs_.completion_detect_time) << c.name;
        EXPECT_FALSE(quern_file_or_symlink_exists((std::string("shared/") + c.name).c_str())) << c.name;
    }
    EXPECT_TRUE(quern_file_exists("vbox_job.xml"));
}

TEST_F(HandoffTest, CompletionTriggerIsNotedAtFirstSight) {
    quern_mkdir("shared");
    vm_.completion_trigger_file = "done";
    hs_.completion_detect_time = 0;
    check_completion_trigger(hs_, vm_);
    EXPECT_EQ(0, hs_.completion_detect_time);
    // An empty file is enough: its presence is the signal, whatever it holds.
    write_text(slot_.file("shared/done"), "");
    check_completion_trigger(hs_, vm_);
    EXPECT_GT(hs_.completion_detect_time, 0);
    // Within the grace nothing ends and the trigger file stays.
    check_completion_trigger(hs_, vm_);
    EXPECT_TRUE(quern_file_exists("shared/done"));
    EXPECT_EQ(0u, vbox_.call_count());
    hs_.completion_detect_time = 0;
}

// No "done" file is created here. Once the detection time is set, the ending depends on that time
// and the grace, not on the trigger still being there.
TEST_F(HandoffTest, CompletionEndsTheJobAfterTheGrace) {
    quern_mkdir("shared");
    vm_.completion_trigger_file = "done";
    hs_.completion_detect_time = 1;  // long ago
    std::optional<TASK_ENDING> ending = check_completion_trigger(hs_, vm_);
    // The job is done: a finish 0 that removes the VM and dumps its logs,
    // carried out by the supervisor, not here.
    ASSERT_TRUE(ending.has_value());
    EXPECT_FALSE(ending->temporary);
    EXPECT_EQ(0, ending->status);
    EXPECT_EQ(VM_END::REMOVED, ending->vm);
    EXPECT_EQ(LOG_DUMP::FULL, ending->dump);
    // Only this part of the reason is fixed; the wording around it may change.
    EXPECT_NE(std::string::npos, ending->why.find("completion trigger file done")) << ending->why;
    EXPECT_EQ(0u, vbox_.call_count());
}

// A report is due at once, as 10000 seconds have passed since 0 with a period of 3600, but the
// slot is occupied. The report time must then stay 0, so that the report remains due and is not
// put off by another whole period.
TEST_F(HandoffTest, PeriodicTrickleWaitsForTheClientToTakeTheLastMessage) {
    trickle_period = 3600;
    hs_.last_trickle_report_time = 0;
    elapsed_time = 10000;
    write_text(slot_.file("trickle_up.xml"), "<variety>result</variety>\n");
    StderrCapture capture(log_file());
    check_trickle_period(hs_, elapsed_time, trickle_period);
    EXPECT_EQ(0, hs_.last_trickle_report_time);
    EXPECT_EQ("", mask_prefixes(capture.finish()));
    EXPECT_EQ("<variety>result</variety>\n", read_text(slot_.file("trickle_up.xml")));
    // Taken by the client: the next iteration sends it.
    ASSERT_EQ(0, rename("trickle_up.xml", "collected_1"));
    elapsed_time = 10001;
    StderrCapture again(log_file());
    check_trickle_period(hs_, elapsed_time, trickle_period);
    EXPECT_EQ("PREFIX Status Report: Trickle-Up Event.\n", mask_prefixes(again.finish()));
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>10001.000000</cpu_time>",
              read_text(slot_.file("trickle_up.xml")));
    // The time of sending is recorded, not the 10000 at which the report was first held back, so
    // the next period counts from 10001.
    EXPECT_EQ(10001, hs_.last_trickle_report_time);
    trickle_period = 0;
    elapsed_time = 0;
    hs_.last_trickle_report_time = 0;
}

// The period runs from the last report, not on fixed multiples: after 10000, nothing is sent at
// 13599 although 10800 has gone by. At 13600 exactly 3600 have passed, and that already counts as
// due.
TEST_F(HandoffTest, PeriodicTrickleCarriesTheElapsedTime) {
    trickle_period = 3600;
    elapsed_time = 10000;
    hs_.last_trickle_report_time = 0;
    StderrCapture capture(log_file());
    check_trickle_period(hs_, elapsed_time, trickle_period);
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>10000.000000</cpu_time>",
              read_text(slot_.file("trickle_up.xml")));
    // Frees the slot. If the message stayed, the check at 13599 would send nothing merely because
    // the slot was taken, and the one at 13600 could not send either.
    quern_delete_file("trickle_up.xml");
    elapsed_time = 13599;
    check_trickle_period(hs_, elapsed_time, trickle_period);
    EXPECT_FALSE(quern_file_exists("trickle_up.xml"));
    elapsed_time = 13600;
    check_trickle_period(hs_, elapsed_time, trickle_period);
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>13600.000000</cpu_time>",
              read_text(slot_.file("trickle_up.xml")));
    EXPECT_EQ("PREFIX Status Report: Trickle-Up Event.\nPREFIX Status Report: Trickle-Up Event.\n",
              mask_prefixes(capture.finish()));
    // These two outlive the test; left set, they could make a report due in a later one.
    trickle_period = 0;
    elapsed_time = 0;
    hs_.last_trickle_report_time = 0;
}

}  // namespace
