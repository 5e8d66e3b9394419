// Client runtime: start-up, exits, the timer thread's message handling and
// the application's reports, each against a test-side client.
#include "runtime/quern_api.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/file_lock.h"
#include "runtime/quern_timer.h"
#include "tests/runtime/runtime_slot.h"

namespace {

using runtime_test::CHILD_FAILED;
using runtime_test::file_exists;
using runtime_test::RuntimeSlot;
using runtime_test::start_supervisor_runtime;
using runtime_test::supervisor_options;
using runtime_test::touch;
using runtime_test::wait_status;
using runtime_test::wait_until;

// In a child: waits for the test (the client) to create `name`.
bool wait_file(const char* name, double seconds = 10) {
    return wait_until([&] { return file_exists(name); }, seconds);
}

// In a child: lets the timer thread run `n` more ticks.
bool wait_ticks(int n) {
    // The target is counted from the present tick, so earlier ticks do not shorten the wait. At
    // 0.1 s a tick, 25 ticks take about 2.5 s; the extra 5 s only allow for a slow machine.
    int target = interrupt_count + n;
    return wait_until([&] { return interrupt_count >= target; }, n * 0.1 + 5);
}

// ---- Start-up -------------------------------------------------------------

TEST_F(RuntimeSlot, StandaloneWhenTheClientCannotBeReached) {
    // Start-up must succeed without a usable client: it returns 0, leaves no segment attached and
    // logs the reason. The first two cases fail at the init data, the last two at the segment.
    struct Case {
        const char* what;
        const char* init_data;  // null: no file
        long segment_size;      // -1: no segment file
        const char* message;
    };
    const Case cases[] = {
        {"no init data", nullptr, SHARED_SEGMENT_SIZE, "Can't open init data file - running in standalone mode\n"},
        {"unparsable init data", "<other_root/>\n", SHARED_SEGMENT_SIZE,
         "Can't parse init data file - running in standalone mode\n"},
        {"no segment", "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", -1,
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"segment shorter than the channels", "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", 100,
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one slot directory. Without the removal a case would find the files of
        // the one before, and an old log line could satisfy the search for the message.
        unlink(path("init_data.xml").c_str());
        unlink(path("quern_mmap_file").c_str());
        unlink(path("stderr.txt").c_str());
        if (c.init_data) write("init_data.xml", c.init_data);
        // A size of -1 creates no file at all, while 100 creates one that exists but is too short
        // to hold the channels. Both must give the same message.
        if (c.segment_size >= 0) write("quern_mmap_file", std::string(c.segment_size, '\0'));

        pid_t pid = start_app([] {
            CHILD_CHECK(start_supervisor_runtime() == 0);
            CHILD_CHECK(quern_is_standalone());
            CHILD_CHECK(app_client_shm == nullptr);
            // The same options leave this at 1 when a segment is attached, so the runtime has
            // turned the check off itself: with no client there are no heartbeats to wait for.
            CHILD_CHECK(options.check_heartbeat == 0);
            CHILD_CHECK(options.main_program == 1);
            // Reporting still returns 0 here, so an application need not ask first whether it runs
            // standalone.
            CHILD_CHECK(quern_report_app_status(1, 1, 0.5) == 0);
            return 0;
        });
        EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
        EXPECT_NE(std::string::npos, read("stderr.txt").find(c.message)) << read("stderr.txt");
    }
}

// The child reports "ready" and then waits for "go", which gives the test a period in which the
// child surely holds the lock. Leaving through quern_exit must then remove the lock file.
TEST_F(RuntimeSlot, AttachesTheSegmentAndHoldsTheLockUntilExit) {
    prepare_client("<slot>7</slot>\n");
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(!quern_is_standalone());
        CHILD_CHECK(app_client_shm && app_client_shm->segment);
        CHILD_CHECK(options.check_heartbeat == 1);
        APP_INIT_DATA copy;
        CHILD_CHECK(quern_get_init_data_p(&copy) == 0 && copy.slot == 7);
        // -1 stands for a fraction that the application has not reported yet.
        CHILD_CHECK(quern_get_fraction_done() == -1);
        touch("ready");
        CHILD_CHECK(wait_file("go"));
        quern_exit(0);
        return CHILD_FAILED;
    });
    ASSERT_TRUE(wait_until([&] { return exists("ready"); }, 10)) << child_report();
    {
        // The probe runs in the test process, so it competes with the child's lock as a second
        // process in the slot would. Its block ends before the child is told to go on.
        FILE_LOCK probe;
        EXPECT_EQ(ERR_FCNTL, probe.lock(path("quern_lockfile").c_str()));
    }
    write("go", "");
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
    EXPECT_FALSE(exists("quern_lockfile"));
}

// Any shm_key but -1 names a System V segment: the memory-mapped file, present
// here too, is never used for it.
TEST_F(RuntimeSlot, ShmKeyOtherThanMinusOneSelectsTheSystemVSegment) {
    // The low 24 bits of the pid keep test processes running side by side apart: pid 4660 (0x1234)
    // gives 0x52001234. The result is positive, so it cannot be the -1 that selects the file.
    const int key = static_cast<int>(0x52000000 | (getpid() & 0xffffff));
    // A System V segment outlives the processes that use it. The destructor detaches and removes
    // it, also when a failed assertion or the skip below leaves the test early.
    struct SysvSegment {
        int key;
        void* p = nullptr;
        ~SysvSegment() {
            if (p) detach_shmem(p);
            destroy_shmem(key);
        }
    } sysv{key};
    // Removes a segment that an earlier process with the same key may have left, as the first half
    // of the test needs the key to be unused.
    destroy_shmem(key);
    create_segment();
    write("init_data.xml", "<app_init_data>\n<shm_key>" + std::to_string(key) + "</shm_key>\n<client_pid>" +
                               std::to_string(getpid()) + "</client_pid>\n</app_init_data>\n");

    // No segment of that key yet: standalone, the file notwithstanding.
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(quern_is_standalone() && app_client_shm == nullptr);
        return 0;
    });
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
    EXPECT_NE(std::string::npos, read("stderr.txt").find(" Can't set up shared mem: -1.")) << read("stderr.txt");

    // The first half needs no segment and is checked in any case; only the second half is skipped
    // where the system refuses to create one.
    if (create_shmem(key, SHARED_SEGMENT_SIZE, 0, &sysv.p) != 0) {
        GTEST_SKIP() << "System V shared memory is not available here";
    }
    pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(!quern_is_standalone());
        CHILD_CHECK(quern_report_app_status(1, 1, 0.5) == 0);
        return 0;
    });
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
    // The report is read straight from the System V segment. The mapped file is looked at as well,
    // since a report sent there would mean that the key had been ignored.
    char buf[MSG_CHANNEL_SIZE] = "";
    ASSERT_TRUE(static_cast<SHARED_SEGMENT*>(sysv.p)->app_status.get_msg(buf));
    EXPECT_NE(nullptr, strstr(buf, "<fraction_done>5.000000e-01</fraction_done>\n")) << buf;
    EXPECT_FALSE(segment->app_status.has_msg()) << "report went to the memory-mapped file";
}

// The countdown starts at the larger of the client's period and the application's minimum, whether
// the minimum is set before or after the start. A period that is absent, zero or not a number
// counts as 300, and fractions are cut off: 60.7 gives 60.
TEST_F(RuntimeSlot, CheckpointPeriodAtStart) {
    struct Case {
        const char* init_data;
        int min_before;  // quern_set_min_checkpoint_period before start; 0: not called
        int min_after;   // ... after start
        int expected;
    };
    const Case cases[] = {
        {"", 0, 0, 300},
        {"<checkpoint_period>0</checkpoint_period>\n", 0, 0, 300},
        {"<checkpoint_period>60.7</checkpoint_period>\n", 0, 0, 60},
        {"<checkpoint_period>60</checkpoint_period>\n", 120, 0, 120},
        {"<checkpoint_period>60</checkpoint_period>\n", 30, 0, 60},
        {"<checkpoint_period>60</checkpoint_period>\n", 0, 200, 200},
        {"<checkpoint_period>60</checkpoint_period>\n", 0, 10, 60},
        // Figures an int cannot hold: a huge period stays huge, a non-number is none.
        {"<checkpoint_period>1e300</checkpoint_period>\n", 0, 0, INT_MAX},
        {"<checkpoint_period>nan</checkpoint_period>\n", 0, 0, 300},
    };
    create_segment();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.init_data) + " min " + std::to_string(c.min_before) + "/" +
                     std::to_string(c.min_after));
        // The CPU time is added to each case, so the checks on it hold whatever the period is.
        write_init_data(std::string(c.init_data) + "<wu_cpu_time>12.5</wu_cpu_time>\n");
        pid_t pid = start_app([&c] {
            if (c.min_before) quern_set_min_checkpoint_period(c.min_before);
            QUERN_OPTIONS o = supervisor_options();
            CHILD_CHECK(quern_init_options_general(o) == 0);
            if (c.min_after) quern_set_min_checkpoint_period(c.min_after);
            // An exact comparison, made straight after the start: it relies on the countdown not
            // having lost a second yet.
            CHILD_CHECK(time_until_checkpoint == c.expected);
            double cpu = 0;
            // 12.5 has an exact binary form, so comparing with == is sound here.
            CHILD_CHECK(quern_wu_cpu_time(cpu) == 0 && cpu == 12.5);
            // The CPU time of earlier runs is also the starting point for the last checkpoint,
            // because nothing has been saved in this run so far.
            CHILD_CHECK(initial_wu_cpu_time == 12.5 && last_checkpoint_cpu_time == 12.5);
            return 0;
        });
        EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
    }
}

// ---- Control channel ---------------------------------------------------------

// Every case ends with "<reread_app_info/>", handled last, so once that flag
// is up the whole message has been acted on.
TEST_F(RuntimeSlot, ControlMessagesOnlySetFlagsWithoutDirectAction) {
    // The three numbers are the flags expected once the whole message is handled. A suspend
    // followed by a resume in one message cancels out, whereas quit and abort do not displace each
    // other.
    struct Case {
        const char* message;
        int suspended, quit, abort;
    };
    const Case cases[] = {
        {"<suspend/>", 1, 0, 0}, {"<suspend/><resume/>", 0, 0, 0}, {"<quit/>", 0, 1, 0},
        {"<abort/>", 0, 0, 1},   {"<quit/><abort/>", 0, 1, 1},     {"", 0, 0, 0},
    };
    prepare_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        pid_t pid = start_app([&c] {
            CHILD_CHECK(start_supervisor_runtime() == 0);
            // Waiting for this flag, not for the one under test, lets the cases that expect a flag
            // to stay 0 be checked without guessing at a delay.
            CHILD_CHECK(wait_status(&QUERN_STATUS::reread_init_data_file, 1, 10));
            QUERN_STATUS s;
            quern_get_status(&s);
            CHILD_CHECK(s.suspended == c.suspended);
            CHILD_CHECK(s.quit_request == c.quit);
            CHILD_CHECK(s.abort_request == c.abort);
            CHILD_CHECK(s.no_heartbeat == 0);
            // Still running: without direct action nothing ends the process.
            CHILD_CHECK(wait_ticks(3));
            return 0;
        });
        // The reread element is appended to each message, so even the empty case delivers
        // something that the child can wait for.
        deliver(&SHARED_SEGMENT::control_request, (std::string(c.message) + "<reread_app_info/>").c_str());
        EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
        // The child returns instead of leaving through quern_exit, so a lock file it left behind
        // is removed before the next case starts in the same slot.
        unlink(path("quern_lockfile").c_str());
    }
}

TEST_F(RuntimeSlot, SuspendStopsElapsedTimeUntilResume) {
    prepare_client();
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(wait_status(&QUERN_STATUS::suspended, 1, 10));
        // The time is read after the flag is up. Ticks go on while suspended, which is why
        // wait_ticks still works, but they must add nothing: the two readings have to be
        // identical.
        double frozen = quern_elapsed_time();
        CHILD_CHECK(wait_ticks(5));
        CHILD_CHECK(quern_elapsed_time() == frozen);
        // Tells the test that the frozen time has been checked. A resume sent earlier could let
        // the time move during the comparison.
        touch("suspended_seen");
        CHILD_CHECK(wait_status(&QUERN_STATUS::suspended, 0, 10));
        // The flag going down is not enough; the clock must also be seen to advance past the
        // frozen value.
        CHILD_CHECK(wait_until([&] { return quern_elapsed_time() > frozen; }, 5));
        return 0;
    });
    deliver(&SHARED_SEGMENT::control_request, "<suspend/>");
    ASSERT_TRUE(wait_until([&] { return exists("suspended_seen"); }, 10)) << child_report();
    deliver(&SHARED_SEGMENT::control_request, "<resume/>");
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
}

// A quit or abort that arrives inside a critical section: a runtime that acts
// on requests itself ends the process when the outermost section ends; one
// that leaves process control to the application (the supervisor) only
// keeps the flag, so that the application can stop its VM first.
TEST_F(RuntimeSlot, QuitAndAbortAtTheEndOfTheOuterCriticalSection) {
    struct Case {
        const char* message;
        int QUERN_STATUS::*flag;
        bool direct_action;
        int exit_status;  // the process's; the child's own 0 when it returned
    };
    const Case cases[] = {
        {"<quit/>", &QUERN_STATUS::quit_request, true, 0},
        {"<abort/>", &QUERN_STATUS::abort_request, true, 194},
        {"<quit/>", &QUERN_STATUS::quit_request, false, 0},
        {"<abort/>", &QUERN_STATUS::abort_request, false, 0},
    };
    prepare_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + (c.direct_action ? " direct action" : " supervisor's options"));
        for (const char* f : {"still_alive", "returned"}) unlink(path(f).c_str());
        pid_t pid = start_app([&c]() -> int {
            QUERN_OPTIONS o = supervisor_options();
            o.direct_process_action = c.direct_action;
            CHILD_CHECK(quern_init_options(&o) == 0);
            quern_begin_critical_section();
            quern_begin_critical_section();
            CHILD_CHECK(wait_status(c.flag, 1, 10));
            quern_end_critical_section();
            touch("still_alive");
            quern_end_critical_section();
            // Only without direct action does the outer end return, the
            // request still recorded for the application.
            CHILD_CHECK(!c.direct_action);
            CHILD_CHECK(wait_status(c.flag, 1, 0));
            touch("returned");
            quern_exit(0);
        });
        deliver(&SHARED_SEGMENT::control_request, c.message);
        EXPECT_EQ(c.exit_status, wait_app(pid, 10)) << child_report();
        EXPECT_TRUE(exists("still_alive"));
        EXPECT_EQ(!c.direct_action, exists("returned"));
        EXPECT_FALSE(exists("quern_lockfile")) << "the exit releases the lock";
    }
}

// With the default options the runtime ends the process itself, through the
// worker thread's signal handler. A quit that arrives while the worker is
// held suspended must still end it.
TEST_F(RuntimeSlot, DirectActionEndsTheProcess) {
    struct Case {
        // The messages are delivered one after the other, not joined into one text, so the suspend
        // in the last case comes as a message of its own before the quit.
        std::vector<const char*> messages;
        int exit_status;
    };
    const Case cases[] = {
        {{"<quit/>"}, 0},
        {{"<abort/>"}, 194},
        {{"<suspend/>", "<quit/>"}, 0},
    };
    prepare_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messages.back());
        pid_t pid = start_app([] {
            CHILD_CHECK(quern_init() == 0);
            CHILD_CHECK(options.direct_process_action && options.send_status_msgs);
            // The child never looks at its status. It sleeps for 15 s while the test waits only 10
            // s, so a pass means that the runtime itself ended the process.
            std::this_thread::sleep_for(std::chrono::seconds(15));
            return CHILD_FAILED + 3;
        });
        for (const char* m : c.messages) deliver(&SHARED_SEGMENT::control_request, m);
        EXPECT_EQ(c.exit_status, wait_app(pid, 10)) << child_report();
        unlink(path("quern_lockfile").c_str());
    }
}

// With direct action a suspend inside a critical section waits for its end;
// a resume before that end drops it.
TEST_F(RuntimeSlot, SuspendInsideACriticalSectionIsDeferred) {
    // Both cases send the suspend while the section is open. They differ in when the resume comes:
    // before the section ends, so that its end returns at once, or only after the child has been
    // seen to be held.
    struct Case {
        bool resume_inside;
        bool held_at_end;
    };
    const Case cases[] = {{false, true}, {true, false}};
    prepare_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resume_inside ? "resumed inside" : "suspended at the end");
        // Clears the markers of the previous case, which would let either side run ahead of the
        // other.
        for (const char* f : {"deferred", "resume_sent", "section_ended"}) unlink(path(f).c_str());
        pid_t pid = start_app([&c] {
            CHILD_CHECK(quern_init() == 0);
            quern_begin_critical_section();
            touch("in_section");
            CHILD_CHECK(wait_file("suspend_sent"));
            // The marker is written after the message, so these ticks are counted from a moment
            // when the suspend had already been delivered.
            CHILD_CHECK(wait_ticks(3));
            // With a timeout of 0 there is no waiting: the flag must still be down at this point,
            // although the suspend has been sent.
            CHILD_CHECK(wait_status(&QUERN_STATUS::suspended, 0, 0));
            touch("deferred");
            // The child keeps the section open until the resume has been sent; closing it earlier
            // would test the other case.
            if (c.resume_inside) CHILD_CHECK(wait_file("resume_sent"));
            quern_end_critical_section();
            touch("section_ended");
            return 0;
        });
        ASSERT_TRUE(wait_until([&] { return exists("in_section"); }, 10)) << child_report();
        deliver(&SHARED_SEGMENT::control_request, "<suspend/>");
        write("suspend_sent", "");
        ASSERT_TRUE(wait_until([&] { return exists("deferred"); }, 10)) << child_report();
        if (c.resume_inside) {
            deliver(&SHARED_SEGMENT::control_request, "<resume/>");
            write("resume_sent", "");
        } else {
            // Held at the end of the section until the client resumes.
            EXPECT_FALSE(wait_until([&] { return exists("section_ended"); }, 1.5));
            deliver(&SHARED_SEGMENT::control_request, "<resume/>");
        }
        EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
        EXPECT_TRUE(exists("section_ended"));
        // These two are removed at the end of each round, since the next child would take an old
        // "suspend_sent" for its own and check too early.
        unlink(path("suspend_sent").c_str());
        unlink(path("in_section").c_str());
        unlink(path("quern_lockfile").c_str());
    }
}

// ---- Heartbeat channel ------------------------------------------------------

TEST_F(RuntimeSlot, HeartbeatCarriesWorkingSetAndNetworkSuspension) {
    prepare_client();
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        QUERN_STATUS s;
        CHILD_CHECK(wait_status(&QUERN_STATUS::network_suspended, 1, 10));
        // The network flag and the sizes come in one message. The flag is what the child can wait
        // for, and two more ticks give the timer thread time to finish with the rest.
        CHILD_CHECK(wait_ticks(2));
        quern_get_status(&s);
        CHILD_CHECK(s.working_set_size == 1048576);
        CHILD_CHECK(s.max_working_set_size == 2097152);
        // Each step file releases the next heartbeat, so a message cannot change the figures
        // before the child has checked the previous ones.
        touch("step1");

        // Non-finite and out-of-range sizes are ignored; a heartbeat without
        // the element clears the network suspension.
        CHILD_CHECK(wait_status(&QUERN_STATUS::network_suspended, 0, 10));
        CHILD_CHECK(wait_ticks(2));
        quern_get_status(&s);
        CHILD_CHECK(s.working_set_size == 1048576);
        CHILD_CHECK(s.max_working_set_size == 2097152);
        touch("step2");

        CHILD_CHECK(wait_status(&QUERN_STATUS::network_suspended, 1, 10));
        CHILD_CHECK(wait_ticks(2));
        quern_get_status(&s);
        CHILD_CHECK(s.working_set_size == 4096);
        return 0;
    });
    deliver(&SHARED_SEGMENT::heartbeat,
            "<heartbeat/>\n<wss>1048576</wss>\n<max_wss>2097152</max_wss>\n<suspend_network/>\n");
    ASSERT_TRUE(wait_until([&] { return exists("step1"); }, 10)) << child_report();
    // The first size is infinite as written, the second overflows a double. Since the earlier
    // sizes must survive, the child checks for the same two numbers again.
    deliver(&SHARED_SEGMENT::heartbeat, "<heartbeat/>\n<wss>inf</wss>\n<max_wss>1e999</max_wss>\n");
    ASSERT_TRUE(wait_until([&] { return exists("step2"); }, 10)) << child_report();
    // The flag is accepted as an element with the value 1 as well as an empty one, and the sizes
    // are taken even though this message has no heartbeat element.
    deliver(&SHARED_SEGMENT::heartbeat, "<wss>4096</wss><suspend_network>1</suspend_network>");
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
}

// ---- Status reports -----------------------------------------------------------

// Explicit reports need only the attached segment, so they run in this
// process against a segment in memory.
class StatusReportTest : public ::testing::Test {
protected:
    // The runtime's globals are pointed at a segment owned by the fixture. An all-zero segment has
    // empty channels, so each test starts with no message waiting.
    void SetUp() override {
        memset(&seg, 0, sizeof(seg));
        shm.segment = &seg;
        app_client_shm = &shm;
        standalone = false;
    }
    // The globals outlive the fixture. Left alone, the pointer would refer to a destroyed segment,
    // and a standalone flag set by one test would carry over to the next in this process.
    void TearDown() override {
        app_client_shm = nullptr;
        standalone = false;
    }
    // Reads the report and frees the channel for the next one. The buffer is filled beforehand, so
    // a read that writes nothing shows up as "<nothing>" in the failure text.
    std::string take() {
        char buf[MSG_CHANNEL_SIZE] = "<nothing>";
        seg.app_status.get_msg(buf);
        return buf;
    }
    SHARED_SEGMENT seg;
    APP_CLIENT_SHM shm;
};

TEST_F(StatusReportTest, ExactTextAndFullChannel) {
    EXPECT_EQ(0, quern_report_app_status_aux(1.5, 1.0, 0.25, 4321, 10, 20.5));
    // The channel holds a single message. A second report is refused with ERR_WRITE and must leave
    // the first intact, which the following comparison of the text confirms.
    EXPECT_EQ(ERR_WRITE, quern_report_app_status(9, 9, 0.9)) << "previous report unread";
    EXPECT_EQ(
        "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>2.500000e-01</fraction_done>\n"
        "<other_pid>4321</other_pid>\n"
        "<bytes_sent>10.000000</bytes_sent>\n"
        "<bytes_received>20.500000</bytes_received>\n",
        take());

    // This shorter call gives no pid and no byte counts, and their lines are then left out
    // entirely, not written as zeros.
    EXPECT_EQ(0, quern_report_app_status(2, 1, 0.5));
    EXPECT_EQ(
        "<current_cpu_time>2.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n",
        take());
}

// A report's text must not depend on the report sent before it, even when
// the two differ in one figure only (or not at all).
TEST_F(StatusReportTest, EveryReportCarriesItsOwnFigures) {
    struct Report {
        double cpu, checkpoint, fraction;
        int pid;
        double sent, received;
    };
    // The second reports below repeat this one or change a single figure of it, which is where
    // reusing parts of an earlier text could go wrong. The unrelated report shares no figure with
    // it.
    const Report first = {1, 2, 0.5, 0, 0, 0};
    const Report unrelated = {7, 8, 0.125, 9, 10, 11};
    const struct {
        const char* label;
        Report second;
    } cases[] = {
        {"same again", first},
        {"cpu time", {3, 2, 0.5, 0, 0, 0}},
        {"checkpoint", {1, 4, 0.5, 0, 0, 0}},
        {"fraction", {1, 2, 0.75, 0, 0, 0}},
        {"negative zero", {-0.0, 2, 0.5, 0, 0, 0}},
        {"pid", {1, 2, 0.5, 77, 0, 0}},
        {"sent", {1, 2, 0.5, 0, 5, 0}},
        {"received", {1, 2, 0.5, 0, 0, 5}},
    };
    // Sends one report, throws its text away and returns the text of the next. The first take() is
    // needed to empty the channel, or the second report would be refused.
    auto text_after = [this](const Report& before, const Report& r) {
        quern_report_app_status_aux(before.cpu, before.checkpoint, before.fraction, before.pid, before.sent,
                                    before.received);
        take();
        EXPECT_EQ(0, quern_report_app_status_aux(r.cpu, r.checkpoint, r.fraction, r.pid, r.sent, r.received));
        return take();
    };
    for (const auto& c : cases) {
        // The same report is sent after two different predecessors and must read the same both
        // times. With a checkpoint of 4, for instance, a leftover 2 from the first report would
        // make the texts differ.
        EXPECT_EQ(text_after(unrelated, c.second), text_after(first, c.second)) << c.label;
    }
}

TEST_F(StatusReportTest, HugeFiguresStayWithinTheChannel) {
    // Byte counts are written in fixed notation, so 1e300 takes 301 digits, a point and 6
    // decimals: 308 characters for each count, before the tags.
    EXPECT_EQ(0, quern_report_app_status_aux(1, 1, 1, 1, 1e300, 1e300));
    std::string msg = take();
    EXPECT_LE(msg.size(), static_cast<size_t>(MSG_CHANNEL_MAX_TEXT));
    EXPECT_EQ(0u, msg.find("<current_cpu_time>"));
    // Items are whole or absent, never cut in the middle.
    EXPECT_EQ('\n', msg.back());
}

TEST_F(StatusReportTest, StandaloneSendsNothing) {
    // The segment stays attached, so it is the flag alone that stops the report; the call still
    // counts as a success.
    standalone = true;
    EXPECT_EQ(0, quern_report_app_status(1, 1, 1));
    EXPECT_FALSE(seg.app_status.has_msg());
}

// The fraction is scaled into the range given by the client: 0.2 + 0.5 * (0.6 - 0.2) = 0.4. The
// network figures given before the start must appear in the report too.
TEST_F(RuntimeSlot, PeriodicStatusMapsTheFractionIntoTheTasksRange) {
    prepare_client(
        "<fraction_done_start>0.2</fraction_done_start>\n"
        "<fraction_done_end>0.6</fraction_done_end>\n"
        "<wu_cpu_time>100</wu_cpu_time>\n");
    pid_t pid = start_app([] {
        QUERN_OPTIONS o = supervisor_options();
        o.send_status_msgs = 1;
        quern_network_usage(1000, 2000);
        quern_need_network();
        quern_fraction_done(0.5);
        CHILD_CHECK(quern_init_options(&o) == 0);
        quern_fraction_done(0.5);  // the start-up resets it to -1
        // The poll returns 1 while the network is still awaited and 0 once the client has
        // announced it. This wait also keeps the child alive while the test reads its reports.
        CHILD_CHECK(quern_network_poll() == 1);
        CHILD_CHECK(wait_until([] { return quern_network_poll() == 0; }, 10));
        return 0;
    });
    std::string msg;
    // A report can go out before the child has set its fraction again. Such reports have no
    // fraction line and are dropped until one arrives that has it.
    ASSERT_TRUE(wait_until(
        [&] {
            msg = receive(&SHARED_SEGMENT::app_status, 0.2);
            return msg.find("<fraction_done>") != std::string::npos;
        },
        10))
        << child_report();
    // CPU time of earlier runs (100 s) plus this process's own, a few ms.
    const std::string head = "<current_cpu_time>1.0";
    const std::string checkpoint = "e+02</current_cpu_time>\n<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n";
    EXPECT_EQ(0u, msg.find(head)) << msg;
    EXPECT_EQ(head.size() + 5, msg.find(checkpoint)) << msg;
    size_t tail = msg.find("<want_network>");
    ASSERT_NE(std::string::npos, tail) << msg;
    // Compared up to the end of the message, so the order of these lines is fixed and nothing may
    // follow them.
    EXPECT_EQ(
        "<want_network>1</want_network>\n"
        "<fraction_done>4.000000e-01</fraction_done>\n"
        "<bytes_sent>1000.000000</bytes_sent>\n"
        "<bytes_received>2000.000000</bytes_received>\n",
        msg.substr(tail));
    deliver(&SHARED_SEGMENT::control_request, "<network_available/>");
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
}

// ---- Checkpoints --------------------------------------------------------------

TEST_F(RuntimeSlot, CheckpointIsGrantedWhenTheCountdownRunsOut) {
    // The shortest whole period keeps the test quick, and the 50 s from earlier runs make it
    // visible that the checkpoint time covers the whole task and not just this process.
    prepare_client("<checkpoint_period>1</checkpoint_period>\n<wu_cpu_time>50</wu_cpu_time>\n");
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(wait_until([] { return quern_time_to_checkpoint() == 1; }, 5));
        CHILD_CHECK(quern_checkpoint_completed() == 0);
        // Completing a checkpoint restarts the countdown, so the very next question must be
        // answered with no.
        CHILD_CHECK(quern_time_to_checkpoint() == 0);
        CHILD_CHECK(time_until_checkpoint >= 0 && time_until_checkpoint <= 1);
        // The completed checkpoint records the task's CPU time so far: the earlier 50 s plus what
        // this run has used. Both variables must hold the same reading.
        CHILD_CHECK(last_checkpoint_cpu_time >= 50 && last_wu_cpu_time == last_checkpoint_cpu_time);
        // Granted again after the next period.
        CHILD_CHECK(wait_until([] { return quern_time_to_checkpoint() == 1; }, 5));
        return 0;
    });
    EXPECT_EQ(0, wait_app(pid, 15)) << child_report();
}

// ---- Trickles and uploads -----------------------------------------------------

TEST_F(RuntimeSlot, TrickleUpIsAnnouncedOnceTheClientHasEmptiedTheChannel) {
    prepare_client();
    // Occupies the channel before the child starts, so the notice cannot be sent at first. The
    // runtime has to keep trying without overwriting what is there.
    segment->trickle_up.send_msg("earlier notice");
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(quern_send_trickle_up("progress", "<done>42</done>") == 0);
        CHILD_CHECK(wait_ticks(25));  // two whole seconds of attempts
        touch("tried");
        CHILD_CHECK(wait_file("emptied"));
        CHILD_CHECK(wait_ticks(25));
        touch("waited");
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return exists("tried"); }, 10)) << child_report();
    // The file is written at once and does not depend on the channel; only the notice has to wait.
    // The variety comes first, followed by the text as given.
    EXPECT_EQ("<variety>progress</variety>\n<done>42</done>", read("trickle_up.xml"));
    // Finding the earlier message unchanged shows that the attempts did not replace it. Reading it
    // also empties the channel, which lets the notice through.
    EXPECT_EQ("earlier notice", receive(&SHARED_SEGMENT::trickle_up, 0));
    write("emptied", "");
    EXPECT_EQ("<have_new_trickle_up/>\n", receive(&SHARED_SEGMENT::trickle_up));
    ASSERT_TRUE(wait_until([&] { return exists("waited"); }, 10)) << child_report();
    // The child has run 25 more ticks since the channel was emptied, long enough for a second
    // notice to show up if the first had not been recorded as sent.
    EXPECT_FALSE(segment->trickle_up.has_msg()) << "announced twice";
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
}

TEST_F(RuntimeSlot, TrickleUpWaitsUntilTheClientHasTakenTheLastOne) {
    prepare_client();
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        CHILD_CHECK(quern_send_trickle_up("first", "<n>1</n>") == 0);
        // Not sent, to be tried again: the slot's one message is still there.
        CHILD_CHECK(quern_send_trickle_up("second", "<n>2</n>") == ERR_RETRY);
        touch("refused");
        CHILD_CHECK(wait_file("collected"));
        CHILD_CHECK(quern_send_trickle_up("second", "<n>2</n>") == 0);
        // The notice is sent while the process goes on running, so the child must not return
        // straight after the call.
        CHILD_CHECK(wait_ticks(25));  // time for the notice
        return 0;
    });
    EXPECT_EQ("<have_new_trickle_up/>\n", receive(&SHARED_SEGMENT::trickle_up)) << child_report();
    ASSERT_TRUE(wait_until([&] { return exists("refused"); }, 10)) << child_report();
    EXPECT_EQ("<variety>first</variety>\n<n>1</n>", read("trickle_up.xml"));
    // One rename does two things: it takes the message out of the slot, as the client would, and
    // creates the "collected" file that the child is waiting for.
    ASSERT_EQ(0, rename(path("trickle_up.xml").c_str(), path("collected").c_str()));
    EXPECT_EQ("<have_new_trickle_up/>\n", receive(&SHARED_SEGMENT::trickle_up)) << child_report();
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
    EXPECT_EQ("<variety>second</variety>\n<n>2</n>", read("trickle_up.xml"));
}

TEST_F(RuntimeSlot, TrickleUpLeftByAnEarlierRunIsAnnouncedOnce) {
    // The last run wrote it and ended before it could tell the client.
    prepare_client();
    write("trickle_up.xml", "<variety>old</variety>\n");
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        // The old file blocks new messages and must not be overwritten. It is announced all the
        // same, and the two refused calls must not cause a notice each.
        CHILD_CHECK(quern_send_trickle_up("new", "") == ERR_RETRY);
        CHILD_CHECK(quern_send_trickle_up("new", "") == ERR_RETRY);
        CHILD_CHECK(wait_ticks(25));
        touch("waited");
        return 0;
    });
    EXPECT_EQ("<have_new_trickle_up/>\n", receive(&SHARED_SEGMENT::trickle_up)) << child_report();
    ASSERT_TRUE(wait_until([&] { return exists("waited"); }, 10)) << child_report();
    EXPECT_FALSE(segment->trickle_up.has_msg()) << "announced twice";
    EXPECT_EQ("<variety>old</variety>\n", read("trickle_up.xml"));
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
}

TEST_F(RuntimeSlot, UploadRequestAndResults) {
    prepare_client();
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        touch("result.dat");
        CHILD_CHECK(quern_upload_file("result.dat") == 0);
        // The request is left as a file named after the one to be uploaded, and the client hears
        // of it through the trickle-up channel.
        CHILD_CHECK(file_exists("quern_ufr_result.dat"));
        CHILD_CHECK(quern_upload_status("result.dat") == ERR_NOT_FOUND);
        touch("asked");
        CHILD_CHECK(wait_until([] { return quern_upload_status("result.dat") == 0; }, 10));
        // The status file for this name exists but holds no status, so the answer is the same as
        // for a file that is missing; the log records the text that could not be parsed.
        CHILD_CHECK(quern_upload_status("broken") == ERR_NOT_FOUND);
        CHILD_CHECK(quern_upload_status("other") == -120);
        return 0;
    });
    EXPECT_EQ("<have_new_upload_file/>\n", receive(&SHARED_SEGMENT::trickle_up)) << child_report();
    // No status before the application has seen that there is none yet.
    ASSERT_TRUE(wait_until([&] { return exists("asked"); }, 10)) << child_report();
    // All three files are in place before the notice is delivered, because it is the notice that
    // makes the runtime look at them.
    write("quern_ufs_result.dat", "<status>0</status>\n");
    write("quern_ufs_other", "<status>-120</status>\n");
    write("quern_ufs_broken", "no status here\n");
    deliver(&SHARED_SEGMENT::trickle_down, "<upload_file_status/>");
    EXPECT_EQ(0, wait_app(pid, 15)) << child_report();
    EXPECT_NE(std::string::npos, read("stderr.txt").find(" handle_upload_file_status: can't parse no status here\n"))
        << read("stderr.txt");
}

TEST_F(RuntimeSlot, TrickleDownFilesAfterTheClientsNotice) {
    prepare_client();
    write("first_trickle_down.xml", "<msg/>");
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        char name[256];
        // The file was there before the start, so the first call finds it with no notice from the
        // client. The application removes the file itself once it has the name.
        CHILD_CHECK(quern_receive_trickle_down(name, sizeof(name)));
        CHILD_CHECK(strcmp(name, "first_trickle_down.xml") == 0);
        unlink(name);
        CHILD_CHECK(!quern_receive_trickle_down(name, sizeof(name)));
        touch("none_left");
        // Waits until the second file surely exists, so that the refusal after it is due to the
        // missing notice and not to a missing file.
        CHILD_CHECK(wait_file("second_written"));
        // No notice yet: the directory is not scanned again.
        CHILD_CHECK(!quern_receive_trickle_down(name, sizeof(name)));
        touch("checked");
        CHILD_CHECK(wait_until([&] { return quern_receive_trickle_down(name, sizeof(name)); }, 10));
        CHILD_CHECK(strcmp(name, "second_trickle_down.xml") == 0);
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return exists("none_left"); }, 10)) << child_report();
    write("second_trickle_down.xml", "<msg/>");
    write("second_written", "");
    ASSERT_TRUE(wait_until([&] { return exists("checked"); }, 10)) << child_report();
    deliver(&SHARED_SEGMENT::trickle_down, "<have_trickle_down/>");
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
}

// ---- Announcements -------------------------------------------------------------

TEST_F(RuntimeSlot, WebGraphicsThenRemoteDesktopOneMessageEach) {
    prepare_client();
    pid_t pid = start_app([] {
        CHILD_CHECK(start_supervisor_runtime() == 0);
        quern_web_graphics_url("http://localhost:5901");
        quern_remote_desktop_addr("localhost:3389");
        CHILD_CHECK(wait_file("done"));
        return 0;
    });
    EXPECT_EQ("<web_graphics_url>http://localhost:5901</web_graphics_url>", receive(&SHARED_SEGMENT::graphics_info))
        << child_report();
    EXPECT_EQ("<remote_desktop_addr>localhost:3389</remote_desktop_addr>", receive(&SHARED_SEGMENT::graphics_info));
    write("done", "");
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
}

// ---- Exits ----------------------------------------------------------------------

TEST_F(RuntimeSlot, TemporaryExitMarker) {
    struct Case {
        int delay;
        const char* reason;
        bool notice;
        const char* marker;
    };
    const Case cases[] = {
        {86400, "VM job unmanageable, restarting later.", true,
         "86400\nVM job unmanageable, restarting later.\nnotice\n"},
        {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
        {86400, nullptr, true, "86400\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        pid_t pid = start_app([&c] {
            // The runtime has not been started here, and the call must still write its marker and
            // leave with status 0. The marker is not removed between cases, so each must fully
            // replace the longer or shorter one before it.
            quern_temporary_exit(c.delay, c.reason, c.notice);
            return CHILD_FAILED + 4;
        });
        EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
        EXPECT_EQ(c.marker, read("quern_temporary_exit"));
    }
}

TEST_F(RuntimeSlot, TemporaryExitThatCannotWriteItsMarkerReturns) {
    // A directory in the marker's place: no file can be renamed over it.
    ASSERT_EQ(0, mkdir(path("quern_temporary_exit").c_str(), 0700));
    pid_t pid = start_app([] {
        // When the marker cannot be written the call returns an error and does not exit, so the
        // caller has to be ready to go on.
        CHILD_CHECK(quern_temporary_exit(600, "x", false) == ERR_FOPEN);
        return 0;
    });
    EXPECT_EQ(0, wait_app(pid, 10)) << child_report();
    struct stat sb;
    ASSERT_EQ(0, stat(path("quern_temporary_exit").c_str(), &sb));
    // The directory must survive the attempt, and the temporary file written for the rename must
    // be cleaned up.
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(std::vector<std::string>{}, names_starting_with("quern_temporary_exit.")) << "temporary file left";
}

// One slot per case, run side by side: each finish waits 2 s.
TEST(FinishTest, FinishMarkerOnlyForTheMainProgramWithStatusZero) {
    struct Case {
        int status;
        int main_program;
        bool marker;
    };
    const Case cases[] = {{0, 1, true}, {3, 1, false}, {0, 0, false}};
    // A fixture class cannot be instantiated without a test body, so this empty one makes it
    // usable as an ordinary object. SetUp and TearDown then have to be called by hand for each
    // slot.
    struct Run : RuntimeSlot {
        void TestBody() override {}
    };
    std::vector<std::unique_ptr<Run>> slots;
    std::vector<pid_t> pids;
    // All children are started before any is waited for, so the 2 s waits overlap and do not add
    // up to 6 s.
    for (const Case& c : cases) {
        slots.emplace_back(new Run);
        Run& s = *slots.back();
        s.SetUp();
        s.prepare_client();
        pids.push_back(s.start_app([&c] {
            QUERN_OPTIONS o = supervisor_options();
            o.main_program = c.main_program;
            CHILD_CHECK(quern_init_options(&o) == 0);
            quern_finish(c.status);
            return CHILD_FAILED;
        }));
    }
    for (size_t i = 0; i < slots.size(); i++) {
        const Case& c = cases[i];
        Run& s = *slots[i];
        SCOPED_TRACE("status " + std::to_string(c.status) + " main " + std::to_string(c.main_program));
        EXPECT_EQ(c.status, s.wait_app(pids[i], 15)) << s.child_report();
        // The marker needs both a main program and status 0; the lock file must be gone and the
        // call logged in each of the three cases.
        EXPECT_EQ(c.marker, s.exists("quern_finish_called"));
        EXPECT_FALSE(s.exists("quern_lockfile"));
        EXPECT_NE(std::string::npos,
                  s.read("stderr.txt").find(" called quern_finish(" + std::to_string(c.status) + ")\n"));
        s.TearDown();
    }
}

// ---- Small accessors --------------------------------------------------------------

TEST(MsgPrefixTest, TimeOfDayAndPid) {
    char buf[256];
    EXPECT_EQ(buf, quern_msg_prefix(buf, sizeof(buf)));
    // "HH:MM:SS (pid):"
    std::string text = buf;
    std::string pid_part = " (" + std::to_string(getpid()) + "):";
    // 8 characters of time plus the pid part and nothing else, so an added separator or line end
    // would fail here.
    ASSERT_EQ(8 + pid_part.size(), text.size()) << text;
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[i]))) << text;
    EXPECT_EQ(':', text[2]);
    EXPECT_EQ(':', text[5]);
    EXPECT_EQ(pid_part, text.substr(8));

    // A buffer of 6 takes 5 characters and the terminating null: the text is cut, not overrun.
    // Those 5 are hours and minutes, so a second passing between the two calls does not matter.
    char small[6];
    quern_msg_prefix(small, sizeof(small));
    EXPECT_EQ(5u, strlen(small));
    EXPECT_EQ(0, strncmp(buf, small, 5));
}

// Works in this process with no runtime started: the value is simply kept and handed back
// unscaled.
TEST(FractionDoneTest, StoredAndReturned) {
    EXPECT_EQ(0, quern_fraction_done(0.75));
    EXPECT_EQ(0.75, quern_get_fraction_done());
}

}  // namespace
