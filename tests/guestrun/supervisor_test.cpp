// The supervisor's start-up rules and its loop iteration. The VM is driven
// through the recording VBoxManage fake; the runtime is not started, so it
// runs standalone and status reports go nowhere. Exits of the task are
// observed as exits of a forked child (death tests).

#include "guestrun/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "guestrun/handoffs.h"
#include "guestrun/task_state.h"
#include "guestrun/vbox_vm.h"
#include "lib/error_numbers.h"
#include "lib/exit_status.h"
#include "lib/filesys.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::FakeVBoxManage;
using fake_vbox::mask_prefixes;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// A thread count other than zero takes precedence over the CPU count: 4 CPUs and 2 threads give
// "2", while 8 CPUs and 0 threads give "8". Fractions such as 2.5 become 3. The result stays at 1
// or more, so -3 gives "1", and a huge finite value is capped at 1024, whereas infinity falls back
// to "1".
TEST(StartUp, CpuCount) {
    struct Case {
        double ncpus, nthreads;
        const char* expected;
    } cases[] = {
        {1, 0, "1"}, {0, 0, "1"}, {2.5, 0, "3"}, {4, 1, "1"},        {1, 2.5, "3"},
        {4, 2, "2"}, {8, 0, "8"}, {4, -3, "1"},  {1, 1e300, "1024"}, {1, HUGE_VAL, "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, vm_cpu_count_text(c.ncpus, c.nthreads)) << c.ncpus << " " << c.nthreads;
    }
}

// Under the client the VM's name is derived from the result name, a nonzero image number goes into
// the disk's name, and the slot number goes into the floppy's name. Standalone uses fixed names
// and ignores both numbers: image 7 still gives vm_image.vdi.
TEST(StartUp, NamesOfTheVmAndItsMedia) {
    struct Case {
        bool standalone;
        int vmimage;
        const char* name;
        const char* description;
        const char* image;
        const char* floppy;
    } cases[] = {
        {false, 0, "quern_c5d642fd0699a628", "test_result_0", "vm_image.vdi", "vm_floppy_3.img"},
        {false, 7, "quern_c5d642fd0699a628", "test_result_0", "vm_image_7.vdi", "vm_floppy_3.img"},
        {true, 7, "quern_standalone", "standalone", "vm_image.vdi", "vm_floppy.img"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        strcpy(aid.result_name, "test_result_0");
        aid.slot = 3;
        VBOX_VM vm;
        // The three switches turn on the optional media. The cache disk and the ISO image have the
        // same name in every row, so they are checked against literals and not against the table.
        vm.enable_floppyio = true;
        vm.enable_cache_disk = true;
        vm.enable_isocontextualization = true;
        name_vm_and_media(vm, aid, c.standalone, c.vmimage);
        EXPECT_EQ(c.name, vm.job_vm_name);
        EXPECT_EQ(c.description, vm.vm_description);
        EXPECT_EQ(c.image, vm.image_filename);
        EXPECT_EQ(c.floppy, vm.floppy_image_filename);
        EXPECT_EQ("vm_cache.vdi", vm.cache_disk_filename);
        EXPECT_EQ("vm_isocontext.iso", vm.iso_image_filename);
    }
    // With the switches left off the optional names stay empty, so a VM without these media has no
    // file name that could be attached by mistake.
    VBOX_VM plain;
    name_vm_and_media(plain, APP_INIT_DATA(), false, 0);
    EXPECT_EQ("", plain.floppy_image_filename);
    EXPECT_EQ("", plain.cache_disk_filename);
    EXPECT_EQ("", plain.iso_image_filename);
}

// The fixed value for seed 1 depends on the C library's random sequence, so another library may
// give a different number. The loop's checks hold for any generator.
TEST(StartUp, CheckpointOffsetFromTheSeed) {
    // The C library's first value after srand(1) is 1804289383.
    EXPECT_EQ(18, checkpoint_offset_from_seed(1));
    // The seeds include both ends of the unsigned range, where a signed conversion or an overflow
    // would push the offset out of 0..599.
    for (unsigned seed : {0u, 2u, 12345u, 4294967295u}) {
        int offset = checkpoint_offset_from_seed(seed);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 600);
        // A second call with the same seed must give the same offset, so the function has to seed
        // the generator afresh each time and not draw the next value of a running sequence.
        EXPECT_EQ(offset, checkpoint_offset_from_seed(seed));
    }
}

// Text after the number, as in "4.2.60r1234" or "4.3.0_OSE", does not save a version from refusal.
// "4.3.10" is accepted although "4.3.0" is refused, so the digits after the second dot have to be
// told apart with care.
TEST(StartUp, RefusedVirtualBoxVersions) {
    struct Case {
        const char* version;
        bool refused;
    } cases[] = {
        {"4.2.6", true},   {"4.2.60r1234", true},    {"4.2.18", true}, {"4.3.0_OSE", true},
        {"4.3.10", false}, {"7.0.20r163906", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.refused, is_incompatible_vbox_version(c.version)) << c.version;
}

// Both the return code and the VM's log decide the class, and the code can win. In the first row
// the log names missing VT-x, yet the result is ERR_EXEC without clean-up, as the RPC failure
// demands; the same kind of log line with code -2 removes the VM and keeps -2 as the status.
TEST(StartUp, StartFailureClassification) {
    // A temporary row is checked for its reason and a permanent one for its code. The column that
    // does not apply holds an empty text or 0 and is not compared.
    struct Case {
        const char* name;
        int rc;
        const char* log;
        bool temporary;
        const char* reason;
        bool cleanup, dump;
        int code;
    } cases[] = {
        {"service crashed", VBM_RPC_SERVER_UNAVAILABLE, "VERR_VMX_NO_VMX", false, "", false, false, ERR_EXEC},
        {"already running", ERR_NOT_EXITED, "", true, "VM environment needed to be cleaned up.", false, false, 0},
        {"old client", ERR_INVALID_PARAM, "", true, "Please upgrade QUERN to the latest version.", false, false, 0},
        {"registration timeout", -1000, "", true, "VM environment needed to be cleaned up.", false, false, 0},
        {"VT-x disabled", -1, "x VERR_VMX_MSR_LOCKED_OR_DISABLED y", false, "", true, false, ERR_EXEC},
        {"no VT-x", -2, "VERR_SVM_NO_SVM", false, "", true, false, -2},
        {"VT-x in use", -3, "VERR_VMX_IN_VMX_ROOT_MODE", true,
         "Forign VM Hypervisor locked hardware acceleration features.", false, false, 0},
        {"host memory", -4, "VERR_EM_NO_MEMORY", true,
         "VM Hypervisor was unable to allocate enough memory to start VM.", false, false, 0},
        {"session locked", VBM_SESSION_LOCKED, "", true, "VM environment needed to be cleaned up.", false, false, 0},
        // The host's faults: the task is started again, nothing removed.
        {"deadline", ERR_TIMEOUT, "", true, "A VirtualBox command did not finish in time; the task will be started "
                                          "again later.", false, false, 0},
        {"service unreachable", VBM_SERVICE_UNREACHABLE, "", true, "Communication with VM Hypervisor failed.", false,
         false, 0},
        {"disk full", static_cast<int>(0x80bb0004u), "VBoxManage: error: ... (VERR_DISK_FULL)", true,
         "The host's disk is full; the task will be started again later.", false, false, 0},
        {"no process id", ERR_TIMEOUT, "", false, "", true, true, ERR_TIMEOUT},
        {"anything else", static_cast<int>(0x80004005u), "", false, "", true, true, static_cast<int>(0x80004005u)},
    };
    for (const Case& c : cases) {
        // A new VM object for each row keeps the log and the deadline flag of one row out of the
        // next.
        VBOX_VM vm;
        vm.vm_log = c.log;
        // ERR_TIMEOUT from a call ended at its deadline; the start's own
        // wait for the process id gives up with the same code (the last row).
        vm.last_call_hit_deadline = c.rc == ERR_TIMEOUT && c.temporary;
        // Set by the classifier through its last argument. It goes together with the full log
        // dump: the rows that no known cause explains have both, the others neither.
        bool unexplained = false;
        TASK_ENDING f = classify_start_failure(vm, c.rc, &unexplained);
        EXPECT_EQ(c.temporary, f.temporary) << c.name;
        // A permanent ending must have a null reason, not an empty one: EXPECT_STREQ treats null
        // and "" as different.
        EXPECT_STREQ(c.temporary ? c.reason : nullptr, f.reason) << c.name;
        EXPECT_EQ(c.cleanup, f.vm == VM_END::REMOVED) << c.name;
        // A failed start leaves the VM as it is unless the row removes it, or
        // stops it for a temporary exit that the host caused.
        bool host_fault = c.temporary && (c.rc == ERR_TIMEOUT || c.rc == VBM_SERVICE_UNREACHABLE ||
                                          c.rc == static_cast<int>(0x80bb0004u));
        EXPECT_EQ(c.cleanup ? VM_END::REMOVED : host_fault ? VM_END::POWERED_OFF : VM_END::LEFT, f.vm) << c.name;
        EXPECT_EQ(c.dump, f.dump == LOG_DUMP::FULL) << c.name;
        EXPECT_EQ(c.dump, unexplained) << c.name;
        // A permanent failure carries its exit status and asks for the checkpoint to be written.
        // For a temporary one neither is checked here.
        if (!c.temporary) {
            EXPECT_EQ(c.code, f.status) << c.name;
            EXPECT_TRUE(f.write_checkpoint) << c.name;
        }
    }
    // The last argument may be left out when the caller does not need to know whether the failure
    // was explained.
    VBOX_VM vm;
    vm.vm_log = "VERR_SVM_DISABLED";
    std::string note = classify_start_failure(vm, -1).note;
    EXPECT_NE(std::string::npos, note.find("    More information can be found here: http"));
    // Cuts out the note's last line. The search starts at size - 2 to step over the closing
    // newline, so it finds the newline before the last line; that one is part of the cut, hence
    // the leading \n in the expected text.
    EXPECT_EQ("\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n", note.substr(note.rfind('\n', note.size() - 2)));
}

// The arguments are the elapsed time, the interval, the time of the last checkpoint and the
// offset. The first checkpoint is due at 0 + 600 + 123 = 723 and the next, without an offset, at
// 723 + 600 = 1323. The limit itself counts as passed.
TEST(Loop, FirstCheckpointWaitsForTheOffset) {
    EXPECT_FALSE(checkpoint_interval_passed(722, 600, 0, 123));
    EXPECT_TRUE(checkpoint_interval_passed(723, 600, 0, 123));
    EXPECT_FALSE(checkpoint_interval_passed(1322, 600, 723, 0));
    EXPECT_TRUE(checkpoint_interval_passed(1323, 600, 723, 0));
}

TEST(Loop, IterationPacingAndCredit) {
    // An iteration is credited the wall time it took, sleep included: a
    // sleep that ends 10 ms early earns 0.99 s, not a full second (a credit
    // of 1 s for it made a 600 s job end 5 s early). One of more than 60 s
    // in all earns 1 s, wherever its time went: a stall in the sleep was
    // once credited in full, and a task frozen for 120 s jumped to its end.
    struct Case {
        double work, sleep, total, credit;
    } cases[] = {
        {0.25, 0.75, 0.99, 0.99},  // the sleep ended early
        {0.25, 0.75, 1.003, 1.003},
        {0, 1, 1, 1},
        {1.5, 0, 1.5, 1.5},  // no sleep: the work itself
        {59, 0, 59, 59},
        {0.2, 0.8, 31.3, 31.3},  // a stall under 60 s still counts as it took
        {0.2, 0.8, 60, 60},
        {0.2, 0.8, 60.5, 1},  // the stall fell in the sleep
        {0.2, 0.8, 120, 1},
        {61, 1, 62, 1},  // the stall fell in the work
        {-3, 1, 1, 1},
    };
    for (const Case& c : cases) {
        // The sleep fills the work up to one second: 0.25 s of work leaves 0.75 s, and 1.5 s
        // leaves none. Work that cannot be believed, such as -3 s or 61 s, is treated like no work
        // and gives a full second of sleep.
        EXPECT_DOUBLE_EQ(c.sleep, iteration_sleep(c.work)) << c.work;
        // The credit is computed from the total alone. Exactly 60 s is still credited in full, and
        // 60.5 s earns 1 s; the work is printed just to identify the row.
        EXPECT_DOUBLE_EQ(c.credit, iteration_credit(c.total)) << c.work << " " << c.total;
    }
}

// Gives each test a slot folder, a scripted VBoxManage and a VM that looks started and online, so
// that supervise_iteration can be called without start_vm. The tests mix relative names such as
// "shared" with slot_.file() paths and so rely on the slot being the working directory.
class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest() : vbox_(slot_.path()) {
        vm_.vm_name = vm_.job_vm_name = "quern_test";
        vm_.vbox_version = "7.0.20";
        vm_.online = true;
        set_state("running");
        // quern_status, elapsed_time and trickle_period are globals, shared by every test in the
        // process. They are cleared here so that a test starts from the same state whatever ran
        // before it.
        memset(&quern_status, 0, sizeof(quern_status));
        elapsed_time = 0;
        trickle_period = 0;
    }
    ~SupervisorTest() override {
        // A quit, abort or suspend request left in the global status would otherwise reach
        // whichever test runs next in this process.
        memset(&quern_status, 0, sizeof(quern_status));
        elapsed_time = 0;
    }
    // Imitates the machine-readable form of VBoxManage's showvminfo, with just the VM's name and
    // its state.
    static std::string showvminfo(const char* state) {
        return std::string("name=\"quern_test\"\nVMState=\"") + state + "\"\n";
    }
    // The text is given as the answer to every command, not just to state queries, and no command
    // changes it. A test that pauses the VM has to switch the state to "paused" itself.
    void set_state(const char* state) { vbox_.set_output(showvminfo(state)); }
    // The first call (the iteration's poll) sees the VM running, every later
    // one powered off, so that a power-off finds it stopped at once.
    void set_running_until_powered_off() {
        // The numbered answer applies to that one call and takes precedence over the general one
        // set on the next line.
        vbox_.set_output(1, showvminfo("running"));
        vbox_.set_output(showvminfo("poweroff"));
    }
    // Whether some call carried `word` among its arguments.
    bool called_with(const std::string& word) const {
        // Compares whole arguments over all calls since the fake was made. The record only grows,
        // so a check that a word is absent has to come before the step that may send it. Calls
        // made in the forked child of a death test are seen here too.
        for (const auto& call : vbox_.calls()) {
            for (const std::string& arg : call) {
                if (arg == word) return true;
            }
        }
        return false;
    }
    // Must stay declared before vbox_, whose constructor takes this folder's path: members are
    // built in the order of their declaration and destroyed in reverse.
    SlotDir slot_;
    FakeVBoxManage vbox_;
    VBOX_VM vm_;
    SUPERVISOR sv_;
};

TEST_F(SupervisorTest, RunningIterationAdvancesTimeAndProgress) {
    vm_.job_duration = 3600;
    elapsed_time = 1800;
    testing::internal::CaptureStderr();
    supervise_iteration(sv_, vm_);
    testing::internal::GetCapturedStderr();
    // The fraction is computed before the iteration's own time is credited: 1800 / 3600 is exactly
    // 0.5, whereas 1801 / 3600 would fail this comparison.
    EXPECT_DOUBLE_EQ(0.5, sv_.fraction_done);
    // Credited the wall time the iteration took: about one second.
    EXPECT_NEAR(1801, elapsed_time, 0.05);
    EXPECT_EQ(2, sv_.iteration_count);
}

// With no job duration the fraction comes from the guest's file. The last line counts, not the
// first, and it is limited to 1: the 1.7 gives 1.
TEST_F(SupervisorTest, ProgressFileReadWithoutDuration) {
    quern_mkdir("shared");
    write_text(slot_.file("shared/progress"), "0.5\n1.7\n");
    vm_.fraction_done_filename = "shared/progress";
    testing::internal::CaptureStderr();
    supervise_iteration(sv_, vm_);
    testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(1, sv_.fraction_done);
}

// Runs three iterations on one VM: the first pauses it, the second finds it paused and the third
// resumes it. The suspension flag of the client drives each change, and vm_.suspended remembers
// what was done.
TEST_F(SupervisorTest, SuspendPausesAndHoldsTimeResumeContinues) {
    elapsed_time = 100;
    quern_status.suspended = 1;
    testing::internal::CaptureStderr();
    supervise_iteration(sv_, vm_);
    EXPECT_TRUE(called_with("pause"));
    EXPECT_TRUE(vm_.suspended);
    // Needed because the fake does not react to the pause command; without it the second iteration
    // would poll a running VM.
    set_state("paused");
    supervise_iteration(sv_, vm_);
    // Neither the iteration that paused the VM nor the one spent paused may add time, so the value
    // is compared exactly, without a tolerance.
    EXPECT_DOUBLE_EQ(100, elapsed_time);
    // Has to stand before the flag is cleared below, since the call record is never emptied and a
    // later "resume" would hide an early one.
    EXPECT_FALSE(called_with("resume"));

    quern_status.suspended = 0;
    supervise_iteration(sv_, vm_);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(called_with("resume"));
    EXPECT_FALSE(vm_.suspended);
    EXPECT_NEAR(101, elapsed_time, 0.05);  // the resumed iteration counts again
}

TEST_F(SupervisorTest, NetworkSuspensionFollowedOnlyWithNetworking) {
    quern_status.network_suspended = 1;
    testing::internal::CaptureStderr();
    supervise_iteration(sv_, vm_);
    // The VM has no network yet, so the client's request needs no command. The check comes before
    // networking is switched on because later calls are added to the same record.
    EXPECT_FALSE(called_with("setlinkstate1"));
    vm_.enable_network = true;
    supervise_iteration(sv_, vm_);
    testing::internal::GetCapturedStderr();
    // Either command takes the link down: setlinkstate1 belongs to controlvm, --cableconnected1 to
    // modifyvm. The test does not prescribe which one is used.
    EXPECT_TRUE(called_with("setlinkstate1") || called_with("--cableconnected1"));
    EXPECT_TRUE(vm_.network_suspended);
}

TEST_F(SupervisorTest, NetworkTrafficReadOnlyWithADailyLimit) {
    vm_.enable_network = true;
    // One text serves the state poll and the statistics query alike. As every query gets the same
    // counter, the sent and received totals below both come out as 4096.
    vbox_.set_output(showvminfo("running") + "<Counter c=\"4096\" unit=\"bytes\" name=\"x\"/>\n");
    // With 1 left, the next iteration that counts down reads the traffic. Without a daily limit
    // the countdown does not move at all, which the check after the first iteration shows.
    sv_.net_poll_countdown = 1;
    testing::internal::CaptureStderr();
    supervise_iteration(sv_, vm_);
    EXPECT_FALSE(called_with("statistics"));
    EXPECT_EQ(1, sv_.net_poll_countdown);

    sv_.aid.global_prefs.daily_xfer_limit_mb = 100;
    supervise_iteration(sv_, vm_);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(called_with("statistics"));
    EXPECT_EQ(4096, sv_.bytes_sent);
    EXPECT_EQ(4096, sv_.bytes_received);
    // After the reading the countdown starts again at 600, so the traffic is not queried in each
    // iteration.
    EXPECT_EQ(600, sv_.net_poll_countdown);
    EXPECT_FALSE(sv_.net_report_pending);  // taken (standalone: nowhere)
}

// An exit status of 0 is also what a finished job returns, so the marker file is what tells the
// client to start the task again. The exit happens in a forked child; the parent can check just
// what it left behind, the files and the recorded calls.
TEST_F(SupervisorTest, QuitPowersOffAndAsksForARestart) {
    set_running_until_powered_off();
    quern_status.quit_request = 1;
    EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("86400\n", read_text(slot_.file("quern_temporary_exit")));
    EXPECT_TRUE(called_with("poweroff"));
}

TEST_F(SupervisorTest, AQuitWhoseMarkerCannotBeWrittenStillExitsTemporarily) {
    // A full disk, say: the marker's write fails. Finishing would end the
    // task for good; it leaves as a temporary exit does, without a finish
    // marker, and the client starts it again.
    set_running_until_powered_off();
    // A folder with the marker's name makes opening it for writing fail. Unlike a read-only file,
    // this also works when the tests run as root.
    ASSERT_EQ(0, mkdir(slot_.file("quern_temporary_exit").c_str(), 0700));
    quern_status.quit_request = 1;
    EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(0), "quern_temporary_exit\\(\\) failed");
    EXPECT_FALSE(std::filesystem::exists(slot_.file("quern_finish_called")));
    // The VM has to stay registered, because the task is going to be started again and needs it.
    EXPECT_FALSE(called_with("unregistervm"));
}

// The pattern fixes the order in the log: the reason first, the power-off after it. The dot in a
// POSIX expression also matches a newline, so the two may stand on different lines.
TEST_F(SupervisorTest, EveryEndingSaysWhyBeforeItStopsTheVm) {
    struct Case {
        const char* name;
        std::function<void(SupervisorTest&)> arrange;
        int status;
        const char* why;
    };
    // The lambdas below get the VM through this reference. C++ does not let the test's class,
    // which is derived from SupervisorTest, reach the protected vm_ through a plain
    // SupervisorTest&.
    VBOX_VM& vm = vm_;
    const Case cases[] = {
        {"quit", [](SupervisorTest&) { quern_status.quit_request = 1; }, 0, "the client asked the task to quit"},
        {"abort", [](SupervisorTest&) { quern_status.abort_request = 1; }, EXIT_ABORTED, "the client aborted the task"},
        {"duration",
         [&vm](SupervisorTest&) {
             vm.job_duration = 10;
             elapsed_time = 10.5;
         },
         0, "the job's duration of 10.000000 seconds has passed"},
    };
    for (const Case& c : cases) {
        // Each case's own VirtualBox: the first poll sees the VM running.
        SlotDir case_slot;
        // While it exists this fake answers in place of the fixture's, and its calls are counted
        // from 1. The numbered answer for the first poll depends on that.
        FakeVBoxManage case_vbox(case_slot.path());
        case_vbox.set_output(1, showvminfo("running"));
        case_vbox.set_output(showvminfo("poweroff"));
        // Clears the request of the previous row; a quit still set would otherwise compete with
        // the abort of the next one.
        memset(&quern_status, 0, sizeof(quern_status));
        c.arrange(*this);
        EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(c.status),
                    std::string("Ending the task: ") + c.why + ".*Powering off VM.")
            << c.name;
        // arrange runs in the parent, so its settings outlive the death test, while whatever the
        // iteration changed is lost with the forked child. Each row therefore undoes its own
        // settings here.
        vm_.job_duration = 0;
        elapsed_time = 0;
    }
}

// An abort must take effect although the VM is suspended, and not wait for a resume. Unlike a quit
// it ends the task for good, so the VM is unregistered as well.
TEST_F(SupervisorTest, AbortDuringSuspensionEndsWith194) {
    set_running_until_powered_off();
    quern_status.suspended = 1;
    quern_status.abort_request = 1;
    vm_.suspended = true;
    EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(EXIT_ABORTED), "");
    EXPECT_TRUE(called_with("unregistervm"));
}

// Off after 10 of 3600 seconds, without having been told to stop, counts as a failure. The same
// stop of a job without a duration is a normal end with status 0, as
// AStoppedGuestIsNotTakenForADeadProcess shows.
TEST_F(SupervisorTest, VmStoppingBeforeItsDurationIsPremature) {
    vm_.job_duration = 3600;
    elapsed_time = 10;
    set_state("poweroff");
    EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(EXIT_ABORTED),
                "VM Premature Shutdown Detected.");
}

TEST_F(SupervisorTest, DurationUsedUpFinishesWithTheOutputFile) {
    set_running_until_powered_off();
    vm_.job_duration = 10;
    elapsed_time = 10.5;
    // This switch is what makes a finished job write the file named "output"; without it the ended
    // record says "no-output".
    vm_.enable_cern_dataformat = true;
    EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("Work Unit completed!\n", read_text(slot_.file("output")));
}

// The first iteration rereads the file and clears the request, so the second must log nothing
// about it. Both run inside one capture, which is why the message is counted and not just looked
// for.
TEST_F(SupervisorTest, PreferenceChangeIsAppliedOnce) {
    write_text(slot_.file("init_data.xml"),
               "<app_init_data>\n<checkpoint_period>120</checkpoint_period>\n"
               "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>\n"
               "</app_init_data>\n");
    quern_status.reread_init_data_file = 1;
    StderrCapture capture(slot_.file("log.txt"));
    supervise_iteration(sv_, vm_);
    supervise_iteration(sv_, vm_);
    std::string log = mask_prefixes(capture.finish());
    EXPECT_EQ(0, quern_status.reread_init_data_file);
    EXPECT_NE(std::string::npos, log.find("PREFIX Preference change detected\n"
                                          "PREFIX Setting CPU throttle for VM. (50%)\n"));
    EXPECT_NE(std::string::npos, log.find("PREFIX Checkpoint Interval is now 120 seconds.\n"));
    EXPECT_EQ(1, fake_vbox::count_of(log, "Preference change detected"));
}

// With 10000 s elapsed and the last report at 0, a period of 3600 s is overdue. NaN makes every
// ordered comparison false, so the condition has to ask for a period above zero; a test that
// rejects periods of zero or less would let NaN through.
TEST_F(SupervisorTest, PeriodicTrickleOnlyWithAPeriodAboveZero) {
    struct Case {
        double period;
        bool sent;
    } cases[] = {{3600, true}, {0, false}, {-1, false}, {NAN, false}};
    for (const Case& c : cases) {
        // Removes the file of the row before, which would otherwise make a row that sends nothing
        // look as if it had sent.
        quern_delete_file("trickle_up.xml");
        trickle_period = c.period;
        // A trickle that was sent moves this time forward, so it goes back to 0 to make each row
        // equally overdue.
        sv_.handoffs.last_trickle_report_time = 0;
        elapsed_time = 10000;
        testing::internal::CaptureStderr();
        supervise_iteration(sv_, vm_);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.sent, quern_file_exists("trickle_up.xml")) << c.period;
    }
    trickle_period = 0;
    sv_.handoffs.last_trickle_report_time = 0;
}

// The period is cut, not rounded, so 90.9 is logged as 90. Values that an int cannot hold must be
// handled before the conversion, which C++ leaves undefined for them: 1e300 becomes the largest
// int and NaN becomes 0.
TEST_F(SupervisorTest, CheckpointIntervalLoggedInWholeSeconds) {
    struct Case {
        const char* period;
        const char* logged;
    } cases[] = {
        {"90.9", "90"},
        {"1e300", "2147483647"},  // beyond int: the bound, never a wrapped value
        {"nan", "0"},
    };
    for (const Case& c : cases) {
        write_text(slot_.file("init_data.xml"), std::string("<app_init_data>\n<checkpoint_period>") + c.period +
                                                    "</checkpoint_period>\n</app_init_data>\n");
        // The iteration clears the request once it has reread the file, so it is set again for
        // each row.
        quern_status.reread_init_data_file = 1;
        StderrCapture capture(slot_.file("log.txt"));
        supervise_iteration(sv_, vm_);
        std::string log = mask_prefixes(capture.finish());
        EXPECT_NE(std::string::npos,
                  log.find(std::string("PREFIX Checkpoint Interval is now ") + c.logged + " seconds.\n"))
            << c.period << ": " << log;
    }
}

// The result tells whether the job has time left. A checkpoint at 4000 s has used up a duration of
// 3600 s and gives false; a duration of 0 sets no limit, so the same file gives true. Its first
// two numbers are the elapsed and the CPU time.
TEST_F(SupervisorTest, CheckpointRestoreAndUsedUpDuration) {
    write_text(slot_.file("vbox_checkpoint.txt"), "4000.000000 12.500000 0 0\n");
    vm_.job_duration = 3600;
    EXPECT_FALSE(restore_checkpoint(sv_, vm_));
    vm_.job_duration = 0;
    EXPECT_TRUE(restore_checkpoint(sv_, vm_));
    EXPECT_EQ(4000, elapsed_time);
    EXPECT_EQ(12.5, sv_.checkpoint_cpu_time);
}

TEST_F(SupervisorTest, SharedDirectoryPreparedAndFilesCopiedOnce) {
    write_text(slot_.file("vbox_job.xml"),
               "<vbox_job><enable_shared_directory/>"
               "<copy_to_shared>in.txt</copy_to_shared><copy_to_shared>old.txt</copy_to_shared>"
               "<copy_to_shared>missing.txt</copy_to_shared></vbox_job>");
    write_text(slot_.file("in.txt"), "input");
    quern_mkdir("shared");
    // A file that is already in the shared folder may be the guest's own changed copy from an
    // earlier run, so it must survive although the slot holds a newer source.
    write_text(slot_.file("shared/old.txt"), "kept");
    write_text(slot_.file("old.txt"), "new");
    StderrCapture capture(slot_.file("log.txt"));
    load_job(sv_, vm_);
    // Compares the whole log, so it also proves that the file left alone is passed over silently.
    // A missing source is reported but does not end the task.
    EXPECT_EQ(
        "PREFIX Detected: Minimum checkpoint interval (600.000000 seconds)\n"
        "PREFIX successfully copied 'in.txt' to the shared directory.\n"
        "PREFIX failed to copy 'missing.txt' to the shared directory.\n",
        mask_prefixes(capture.finish()));
    EXPECT_EQ("input", read_text(slot_.file("shared/in.txt")));
    EXPECT_EQ("kept", read_text(slot_.file("shared/old.txt")));
}

TEST_F(SupervisorTest, CopyIsNeverWrittenThroughALinkInTheSharedDirectory) {
    write_text(slot_.file("vbox_job.xml"),
               "<vbox_job><enable_shared_directory/><copy_to_shared>in.txt</copy_to_shared></vbox_job>");
    write_text(slot_.file("in.txt"), "input");
    quern_mkdir("shared");
    // The link's target does not exist. A check that follows links would take the name for free,
    // and writing to it would then create "elsewhere"; the link itself has to be noticed.
    ASSERT_EQ(0, symlink(slot_.file("elsewhere").c_str(), slot_.file("shared/in.txt").c_str()));
    testing::internal::CaptureStderr();
    load_job(sv_, vm_);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(quern_file_or_symlink_exists("elsewhere"));
}

TEST_F(SupervisorTest, CopiesStayInsideTheSharedDirectory) {
    // "shared/sub" is the guest's link to a host folder: the copy must not
    // land there. A name that leaves the slot is never copied at all.
    write_text(slot_.file("vbox_job.xml"),
               "<vbox_job><enable_shared_directory/>"
               "<copy_to_shared>sub/input.txt</copy_to_shared>"
               "<copy_to_shared>../secret.txt</copy_to_shared></vbox_job>");
    // The source exists in the slot, so the failure logged below can come just from the
    // destination and not from a missing input.
    quern_mkdir("sub");
    write_text(slot_.file("sub/input.txt"), "input");
    quern_mkdir("host");
    quern_mkdir("shared");
    ASSERT_EQ(0, symlink(slot_.file("host").c_str(), slot_.file("shared/sub").c_str()));
    StderrCapture capture(slot_.file("log.txt"));
    load_job(sv_, vm_);
    std::string log = mask_prefixes(capture.finish());
    EXPECT_NE(std::string::npos, log.find("PREFIX failed to copy 'sub/input.txt' to the shared directory.\n")) << log;
    // Not even a failed copy is logged for this name, as it is dropped before a copy is attempted.
    EXPECT_EQ(std::string::npos, log.find("copy '../secret.txt'")) << log;
    EXPECT_FALSE(quern_file_or_symlink_exists("host/input.txt"));
}

TEST_F(SupervisorTest, SharedPathThatIsAFileIsReported) {
    write_text(slot_.file("vbox_job.xml"), "<vbox_job><enable_shared_directory/></vbox_job>");
    write_text(slot_.file("shared"), "");
    StderrCapture capture(slot_.file("log.txt"));
    load_job(sv_, vm_);
    EXPECT_NE(std::string::npos,
              mask_prefixes(capture.finish()).find("PREFIX 'shared' exists but is not a directory.\n"));
}

TEST_F(SupervisorTest, MissingJobFileEndsTheTask) {
    // The system keeps the low eight bits of an exit status: -108 & 0xff is 148. The message still
    // shows the full code.
    EXPECT_EXIT(load_job(sv_, vm_), ::testing::ExitedWithCode(ERR_FOPEN & 0xff), "can't parse job file: -108");
}

// The state a run killed in the middle leaves, and what the next run does
// with it.
class TaskRecoveryTest : public SupervisorTest {
protected:
    // The record is held for the whole process, not in sv_ or vm_. Loading it from the new, still
    // empty slot drops what an earlier test left there.
    TaskRecoveryTest() { load_task_record("quern_test"); }
    // The slot's record, as a killed run left it, loaded as the next run's.
    void left_record(const std::string& line) {
        // A record is one line: the VM's name and then its state. Writing the file is not enough,
        // as the loaded copy would still be the old one, so it is loaded again afterwards.
        write_text(slot_.file(TASK_STATE_FILENAME), "quern_test " + line + "\n");
        StderrCapture quiet(slot_.file("load.log"));
        load_task_record("quern_test");
    }
    std::string record_text() const { return read_text(slot_.file(TASK_STATE_FILENAME)); }
    // The id of a process that has ended.
    static int ended_pid() {
        pid_t c = fork();
        if (c == 0) _exit(0);
        int status;
        // Collects the child, so that its id really disappears. An ended child that nobody waited
        // for stays as a zombie, and a check by process id would still find it.
        waitpid(c, &status, 0);
        return c;
    }
};

// An ended record holds the exit status, whether the VM is to be removed and whether the output
// file is due. recall_task carries out what is left of these and exits with the recorded status.
TEST_F(TaskRecoveryTest, AnEndedJobFinishesItsCleanUpWithoutRunningTheGuest) {
    struct Case {
        const char* record;
        int status;
        bool removed;
        bool output;
    };
    const Case cases[] = {
        {"ended 0 remove output", 0, true, true},
        {"ended 194 remove no-output", EXIT_ABORTED, true, false},
        {"ended 205 keep no-output", EXIT_GUEST_OUT_OF_MEMORY, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        SlotDir case_slot;
        FakeVBoxManage case_vbox(case_slot.path());
        case_vbox.set_output(1, showvminfo("running"));
        case_vbox.set_output(showvminfo("poweroff"));
        // Just the file is written here, without load_task_record, so recall_task has to read the
        // record itself.
        write_text(case_slot.file(TASK_STATE_FILENAME), std::string("quern_test ") + c.record + "\n");
        EXPECT_EXIT(recall_task(sv_, vm_), ::testing::ExitedWithCode(c.status), "finishing its clean-up");
        bool unregistered = false, started = false, restored = false;
        for (const auto& call : case_vbox.calls()) {
            for (const std::string& arg : call) {
                unregistered |= arg == "unregistervm";
                started |= arg == "startvm";
                restored |= arg == "restorecurrent";
            }
        }
        EXPECT_EQ(c.removed, unregistered);
        // The job is over, so neither a start nor a restored snapshot may let the guest run again
        // during the clean-up.
        EXPECT_FALSE(started);
        EXPECT_FALSE(restored);
        EXPECT_EQ(c.output, std::filesystem::exists(case_slot.file("output")));
    }
}

// For these records recall_task returns to its caller instead of exiting. It decides from the
// record alone: the call count stays at 0 over all three.
TEST_F(TaskRecoveryTest, ATaskThatHadNotEndedGoesOn) {
    for (const char* line : {"creating", "created 0", "running quern_5 5.000000 1.000000 0"}) {
        left_record(line);
        StderrCapture quiet(slot_.file("log.txt"));
        recall_task(sv_, vm_);
        quiet.finish();
        EXPECT_EQ(0u, vbox_.call_count()) << line;
    }
}

// The snapshot listing shows what can be restored, and the record supplies the times of the newest
// snapshot. They replace the checkpoint's times when the checkpoint is older, so 10 s becomes 20
// s, but a later checkpoint is kept: 26 s stays 26 s.
TEST_F(TaskRecoveryTest, ResumePointIsTheNewestSnapshotThere) {
    struct Case {
        const char* name;
        const char* record;  // null: none
        double checkpoint_elapsed;
        double checkpoint_cpu;
        const char* listing;
        int listing_status;
        int expected;
        bool restore;
        double elapsed;
        double cpu;
    };
    // VBoxManage exits with 1 for this text too, yet it is a valid answer: there are no snapshots.
    // The last row has the same exit status with another text and must count as no answer.
    const char* const NONE = "This machine does not have any snapshots\n";
    // The star marks the current snapshot, the one that restorecurrent goes back to.
    const char* const AT_20 = "   Name: quern_20 (UUID: aaaa-1) *\n";
    const Case cases[] = {
        {"no snapshot although the checkpoint says so", nullptr, 30, 5, NONE, 1, 0, false, 30, 5},
        {"a new task", nullptr, 0, 0, NONE, 1, 0, false, 0, 0},
        {"the checkpoint's snapshot", "running quern_20 20.000000 4.000000 0", 20, 4, AT_20, 0, 0, true, 20, 4},
        // Killed between the take and the checkpoint file.
        {"a snapshot newer than the checkpoint", "running quern_20 20.000000 4.000000 0", 10, 2, AT_20, 0, 0, true, 20,
         4},
        {"the first snapshot, no checkpoint yet", "running quern_20 20.000000 4.000000 0", 0, 0, AT_20, 0, 0, true, 20,
         4},
        // Killed during the take: the older snapshot is the current one.
        {"the recorded snapshot never taken", "running quern_30 30.000000 6.000000 0", 20, 4, AT_20, 0, 0, true, 20, 4},
        {"a quit after the snapshot", "running quern_20 20.000000 4.000000 0", 26, 4, AT_20, 0, 0, true, 26, 4},
        {"listing failed", nullptr, 20, 4, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1,
         VM_STATE_UNANSWERED, false, 20, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_vbox(case_slot.path());
        case_vbox.set_output(c.listing);
        case_vbox.set_exit_status(c.listing_status);
        if (c.record) {
            write_text(case_slot.file(TASK_STATE_FILENAME), std::string("quern_test ") + c.record + "\n");
        }
        StderrCapture log(case_slot.file("log.txt"));
        load_task_record("quern_test");
        elapsed_time = c.checkpoint_elapsed;
        sv_.cpu_time = sv_.checkpoint_cpu_time = c.checkpoint_cpu;
        // Starts as the opposite of the expected value, so the check fails if the function does
        // not set it.
        bool restore = !c.restore;
        EXPECT_EQ(c.expected, choose_resume_point(sv_, vm_, restore));
        log.finish();
        // Without an answer from VirtualBox there is no decision to check. The times are compared
        // even then: they must stay as the checkpoint had them.
        if (c.expected == 0) {
            EXPECT_EQ(c.restore, restore);
        }
        EXPECT_DOUBLE_EQ(c.elapsed, elapsed_time);
        EXPECT_DOUBLE_EQ(c.cpu, sv_.cpu_time);
        EXPECT_DOUBLE_EQ(c.cpu, sv_.checkpoint_cpu_time);
    }
}

// A locked object says nothing about whether the VM is registered. Taking the error for "not
// registered" would lead to createvm for a VM that may exist, so the task leaves and is started
// again later.
TEST_F(TaskRecoveryTest, UnansweredRegistrationQueryIsATemporaryExit) {
    vbox_.set_output("VBoxManage: error: The object is locked (E_ACCESSDENIED)\n");
    vbox_.set_exit_status(1);
    EXPECT_EXIT(start_vm(sv_, vm_), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(slot_.file("quern_temporary_exit")));
    EXPECT_FALSE(called_with("createvm"));
}

// wait_until_online is called directly, not as a death test: it has to return once it sees the VM
// off, and not wait on or end the process itself.
TEST_F(TaskRecoveryTest, AVmSeenOffEndsTheOnlineWait) {
    set_state("poweroff");
    StderrCapture log(slot_.file("log.txt"));
    wait_until_online(sv_, vm_);
    EXPECT_NE(std::string::npos, log.finish().find("VM stopped before it came online."));
}

// The last number of a record counts how often the VM process died since the last snapshot. Each
// death raises it by one and leaves by a temporary exit, 2 becoming 3; a death with 3 already
// recorded ends the job with EXIT_ABORTED.
TEST_F(TaskRecoveryTest, AVmWhoseProcessDiedResumesFromItsSnapshot) {
    struct Case {
        const char* record;
        bool restarted;
        const char* after;  // the record the exit leaves
    };
    const Case cases[] = {
        {"created 0", true, "quern_test created 1\n"},
        {"running quern_20 20.000000 4.000000 2", true, "quern_test running quern_20 20.000000 4.000000 3\n"},
        // Died as often since the last snapshot as a task allows: the guest
        // itself is taken to crash it.
        {"running quern_20 20.000000 4.000000 3", false, "quern_test ended 194 remove no-output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        SlotDir case_slot;
        FakeVBoxManage case_vbox(case_slot.path());
        // VirtualBox reports "aborted" when the VM process went away without a shutdown. Together
        // with the ended process id below, this is what a crash looks like.
        case_vbox.set_output(showvminfo("aborted"));
        write_text(case_slot.file(TASK_STATE_FILENAME), std::string("quern_test ") + c.record + "\n");
        {
            // The block ends this capture before the death test, which captures the stderr of its
            // own child.
            StderrCapture quiet(case_slot.file("load.log"));
            load_task_record("quern_test");
        }
        // With 30 of 3600 seconds done the job cannot be taken for finished, so the ending is due
        // to the dead process.
        vm_.job_duration = 3600;
        elapsed_time = 30;
        vm_.vm_pid = ended_pid();
        int status = c.restarted ? 0 : EXIT_ABORTED;
        EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(status), "");
        EXPECT_EQ(c.restarted, std::filesystem::exists(case_slot.file("quern_temporary_exit")));
        EXPECT_EQ(c.after, read_text(case_slot.file(TASK_STATE_FILENAME)));
    }
}

TEST_F(TaskRecoveryTest, AStartWhoseVmProcessDiedIsTriedAgain) {
    // startvm fails alike when the VM cannot start and when its process is
    // killed while it starts; only the second leaves a process id in the
    // attempt's log.
    struct Case {
        const char* name;
        bool logged_pid;
        int status;
        const char* after;
    };
    // The record keeps the full code, 0x80004005, which as a signed int is -2147467259. The
    // process can return just its low eight bits, 0x05, hence the status 5 in the same row.
    const Case cases[] = {
        {"killed while it started", true, 0, "quern_test created 1\n"},
        {"no VM process", false, 5, "quern_test ended -2147467259 remove no-output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_vbox(case_slot.path());
        // Registered, no snapshot, off; the fourth call is the startvm.
        case_vbox.set_output(showvminfo("poweroff"));
        case_vbox.set_output(4,
                             "VBoxManage: error: The virtual machine 'quern_test' has terminated unexpectedly "
                             "during startup with exit code 1 (0x1)\n"
                             "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                             "MachineWrap, interface IMachine\n");
        // The start has to fail by its exit status as well as by its text. Both are tied to the
        // fourth call, so an added or removed query in start_vm shifts them to another command.
        case_vbox.set_exit_status(4, 1);
        if (c.logged_pid) {
            std::filesystem::create_directories(case_slot.file("quern_test/Logs"));
            // The id in the log must belong to a process that is gone, as that is what separates a
            // killed VM process from one that never existed.
            write_text(case_slot.file("quern_test/Logs/VBox.log"),
                       "00:00:00.001 Process ID: " + std::to_string(ended_pid()) + "\n");
        }
        write_text(case_slot.file(TASK_STATE_FILENAME), "quern_test created 0\n");
        {
            StderrCapture quiet(case_slot.file("load.log"));
            load_task_record("quern_test");
        }
        EXPECT_EXIT(start_vm(sv_, vm_), ::testing::ExitedWithCode(c.status), "");
        EXPECT_EQ(c.logged_pid, std::filesystem::exists(case_slot.file("quern_temporary_exit")));
        EXPECT_EQ(c.after, read_text(case_slot.file(TASK_STATE_FILENAME)));
    }
}

TEST_F(TaskRecoveryTest, AStoppedGuestIsNotTakenForADeadProcess) {
    // A guest that powered itself off leaves no process either, but its VM
    // reads "poweroff", not "aborted": the job ended.
    set_state("poweroff");
    // Makes the process check alone look like a crash, so the outcome depends on the VM's state
    // being looked at as well.
    vm_.vm_pid = ended_pid();
    EXPECT_EXIT(supervise_iteration(sv_, vm_), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(std::filesystem::exists(slot_.file("quern_temporary_exit")));
    // The job has no duration, so a guest that stops by itself has finished: status 0 and the VM
    // is to be removed.
    EXPECT_EQ("quern_test ended 0 remove no-output\n", record_text());
}

}  // namespace
