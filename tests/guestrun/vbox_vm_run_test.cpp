// Polling and run control against the recording VBoxManage: the state
// table, the state-change log lines, start and the process id, power-off and
// its kill fallback, pause and resume with the process priority, snapshots.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/process_handle.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/reused_pid.h"

using fake_vbox::FakeVBoxManage;
using fake_vbox::read_text;
using fake_vbox::replay_commands;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

class RunControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // aid is shared by the tests of the process, so values left by an earlier test have to go
        // before the record under test is used.
        aid.clear();
        // Both names are the same here, and the expected command lines and the log path below are
        // built on it.
        vm.job_vm_name = vm.vm_name = "run_vm";
        vm.vbox_version = "5.2.44";
        std::filesystem::create_directories(slot.file("run_vm/Logs"));
    }

    std::vector<std::string> commands() { return replay_commands(slot.path(), true); }
    // A new VM process's log, the previous one kept aside as VirtualBox
    // does: a file of its own, not the old one grown.
    void start_log(const std::string& text) {
        std::string log = slot.file("run_vm/Logs/VBox.log");
        rename(log.c_str(), (log + ".1").c_str());
        write_text(log, text);
    }
    void set_state(const std::string& state) { fake.set_output("name=\"run_vm\"\nVMState=\"" + state + "\"\n"); }

    // The order of these members matters: the fake and the capture take their paths from slot, so
    // slot must be built first, and it is destroyed last.
    SlotDir slot;
    FakeVBoxManage fake{slot.path()};
    VBOX_VM vm;
    StderrCapture capture{slot.file("stderr.log")};
};

// Each machine state as VirtualBox's showvminfo prints it (the derived
// samples: a real 6.1 answer with its VMState line replaced).
TEST_F(RunControlTest, StateTableSetsTheFlags) {
    struct Case {
        const char* state;
        bool online, saving, restoring, suspended, crashed;
        VM_STATE vm_state;
    };
    const Case cases[] = {
        {"running", true, false, false, false, false, VM_STATE::RUNNING},
        {"paused", true, false, false, true, false, VM_STATE::PAUSED},
        {"starting", true, false, false, false, false, VM_STATE::STARTING},
        {"stopping", true, false, false, false, false, VM_STATE::STOPPING},
        {"saving", true, true, false, false, false, VM_STATE::SAVING},
        {"restoring", true, false, true, false, false, VM_STATE::RESTORING},
        {"livesnapshotting", true, false, false, false, false, VM_STATE::LIVE_SNAPSHOTTING},
        // A snapshot of a paused machine, 5.0 on: online as well.
        {"onlinesnapshotting", true, false, false, false, false, VM_STATE::ONLINE_SNAPSHOTTING},
        {"deletingsnapshotlive", true, false, false, false, false, VM_STATE::DELETING_SNAPSHOT_LIVE},
        // Paused, yet not reported as suspended.
        {"deletingsnapshotlivepaused", true, false, false, false, false, VM_STATE::DELETING_SNAPSHOT_LIVE_PAUSED},
        {"aborted", false, false, false, false, true, VM_STATE::ABORTED},
        {"gurumeditation", false, false, false, false, true, VM_STATE::GURU_MEDITATION},
        // 7.0: a saved machine that died while restoring crashed; it did not
        // end cleanly.
        {"aborted-saved", false, false, false, false, true, VM_STATE::ABORTED_SAVED},
        {"poweroff", false, false, false, false, false, VM_STATE::POWEROFF},
        {"saved", false, false, false, false, false, VM_STATE::SAVED},
        // Snapshots of a machine that is not running.
        {"snapshotting", false, false, false, false, false, VM_STATE::SNAPSHOTTING},
        {"deletingsnapshot", false, false, false, false, false, VM_STATE::DELETING_SNAPSHOT},
        // A running machine on its way to another host runs on meanwhile.
        {"teleporting", true, false, false, false, false, VM_STATE::TELEPORTING},
        // The two teleport states VirtualBox counts as online; the first
        // with the guest paused.
        {"teleportingpausedvm", true, false, false, true, false, VM_STATE::TELEPORTING_PAUSED_VM},
        {"teleportingin", true, false, false, false, false, VM_STATE::TELEPORTING_IN},
    };
    std::set<std::string> states;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        states.insert(c.state);
        // Start from the opposite of what the row expects.
        vm.online = !c.online;
        vm.saving = !c.saving;
        vm.restoring = !c.restoring;
        vm.suspended = !c.suspended;
        vm.crashed = !c.crashed;
        fake.set_output(fake_vbox::vbox_sample(std::string("derived/showvminfo_mr_6.1_state_") + c.state + ".txt"));
        vm.poll(false);
        EXPECT_EQ(c.online, vm.online);
        EXPECT_EQ(c.saving, vm.saving);
        EXPECT_EQ(c.restoring, vm.restoring);
        EXPECT_EQ(c.suspended, vm.suspended);
        EXPECT_EQ(c.crashed, vm.crashed);
        EXPECT_EQ(c.vm_state, vm.vm_state);
        EXPECT_STREQ(c.state, vm_state_text(vm.vm_state));
    }
    // Polls are never traced.
    EXPECT_TRUE(commands().empty());
    // Every state sample has its row.
    const std::string prefix = "showvminfo_mr_6.1_state_";
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(QUERN_TEST_DATA_DIR) + "/vbox-samples/derived")) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        std::string state = name.substr(prefix.size(), name.size() - prefix.size() - strlen(".txt"));
        EXPECT_EQ(1u, states.count(state)) << name;
    }
}

TEST_F(RunControlTest, StateWithoutAnAnswerOrUnknownToTheTable) {
    EXPECT_EQ(VM_STATE::UNKNOWN, vm.vm_state);
    set_state("running");
    vm.poll(false);
    EXPECT_EQ(VM_STATE::RUNNING, vm.vm_state);
    // No answer: the state stays, as the flags do.
    fake.fail_with("VBoxManage: error: Details: code E_FAIL (0x80004005)\nVMState=\"poweroff\"\n");
    vm.poll(false);
    EXPECT_EQ(VM_STATE::RUNNING, vm.vm_state);
    EXPECT_TRUE(vm.online);
    // A word of a later release: read as off.
    fake.set_answer("name=\"run_vm\"\nVMState=\"hibernating\"\n");
    vm.poll(false);
    EXPECT_EQ(VM_STATE::OTHER, vm.vm_state);
    EXPECT_FALSE(vm.online || vm.saving || vm.restoring || vm.suspended || vm.crashed);
}

TEST_F(RunControlTest, FailedQueryLeavesTheFlags) {
    vm.online = true;
    vm.suspended = true;
    for (const char* output : {"VBoxManage: error: Details: code E_FAIL (0x80004005)\nVMState=\"poweroff\"\n",
                               "name=\"run_vm\"\n"}) {
        SCOPED_TRACE(output);
        fake.set_answer(output);
        vm.poll(true);
        EXPECT_TRUE(vm.online);
        EXPECT_TRUE(vm.suspended);
    }
}

// The state-change lines. The last reported state is process-wide and
// starts as "poweroff", so this sequence runs in one test.
TEST_F(RunControlTest, StateLogLines) {
    struct Step {
        const char* state;
        bool log_state;
        bool change_line;
        bool not_running_line;
    };
    // The rows depend on each other, since each one is compared with the state the last logging
    // poll stored; moving or dropping a row changes what later rows must expect. Ending on
    // "poweroff" puts the stored state back, so the test can be repeated within one process.
    const Step steps[] = {
        {"poweroff", true, false, true},   // the first poll that sees poweroff: no change
        {"running", false, false, false},  // poll(false) logs nothing and keeps the old state
        {"running", true, true, false},    // poweroff -> running
        {"running", true, false, false},  {"saved", true, true, true},     // outside the table: both lines
        {"saved", true, false, true},     {"poweroff", true, true, true},  // back to the start
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.state);
        set_state(step.state);
        // A new capture per step keeps the lines of earlier steps out of the search, which matters
        // for the rows that expect a line to be absent.
        StderrCapture inner(slot.file("inner.log"));
        vm.poll(step.log_state);
        std::string log = inner.finish();
        EXPECT_EQ(step.change_line, log.find(" VM state change detected. (old = '") != std::string::npos) << log;
        EXPECT_EQ(step.not_running_line, log.find(std::string(" VM is no longer is a running state. It is in '") +
                                                  step.state + "'.\n") != std::string::npos)
            << log;
    }
}

TEST_F(RunControlTest, PollReportsAVanishedProcess) {
    pid_t pid = fork();
    // _exit() skips the exit handlers and the stdio buffers inherited from the test program, which
    // would otherwise be run and flushed a second time in the child.
    if (pid == 0) _exit(0);
    // Waiting for the child is what frees its process id; until then it would remain as a zombie
    // and still count as an existing process.
    waitpid(pid, nullptr, 0);
    vm.vm_pid = pid;
    set_state("running");
    StderrCapture inner(slot.file("inner.log"));
    vm.poll(false);
    EXPECT_NE(std::string::npos,
              inner.finish().find(" Status Report: virtualbox/vboxheadless is no longer running.\n"));
    EXPECT_TRUE(vm.online);  // the query decides, not the process
}

TEST_F(RunControlTest, ProcessIdFromTheMachineLog) {
    struct Case {
        const char* log;
        int result;
        int pid;  // vm_pid afterwards; it starts at 7
    };
    // An id must be a positive number that fits an int: 99999999999 is above 2147483647 and is
    // refused, not cut down. Zero and -1 are refused as well; to kill() they would mean the
    // caller's process group and every process in reach.
    const Case cases[] = {
        {"00:00:01.000 VirtualBox VM 5.2.44\n00:00:01.001 Process ID: 31337\n00:00:01.002 x\n", 0, 31337},
        {"00:00:01.000 no id here\n", ERR_NOT_FOUND, 7},
        {"00:00:01.000 Process ID: \n", ERR_NOT_FOUND, 7},
        {"00:00:01.000 Process ID: -1\n", ERR_NOT_FOUND, 7},
        {"00:00:01.000 Process ID: 0\n", ERR_NOT_FOUND, 7},
        {"00:00:01.000 Process ID: 99999999999\n", ERR_NOT_FOUND, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        write_text(slot.file("run_vm/Logs/VBox.log"), c.log);
        // Setting 7 again for each row shows that a failed lookup leaves the old id in place, and
        // keeps the 31337 of the first row from carrying over.
        vm.vm_pid = 7;
        EXPECT_EQ(c.result, vm.get_vm_process_id());
        EXPECT_EQ(c.pid, vm.vm_pid);
    }
}

// Wall-clock time (dtime() seconds) at which process `pid` started.
double process_started(pid_t pid) {
    unsigned long long ticks = 0;
    bool zombie = false;
    EXPECT_TRUE(read_process_start(pid, ticks, zombie)) << pid;
    return process_start_wall_time(ticks);
}

// The head of a machine log naming process `pid`, written by a program that
// started at `program_start` (dtime() seconds) and opened the log `stamp`
// seconds later; without a stamp (negative) the line has none, as in the
// stand-in's older form.
std::string machine_log(int pid, double program_start, double stamp) {
    double opened = program_start + (stamp > 0 ? stamp : 0);
    time_t whole = static_cast<time_t>(opened);
    struct tm tm;
    gmtime_r(&whole, &tm);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%S", &tm);
    char head[256];
    snprintf(head, sizeof(head), "%s.%09ldZ\n", when, static_cast<long>((opened - static_cast<double>(whole)) * 1e9));
    char prefix[32] = "";
    if (stamp >= 0) snprintf(prefix, sizeof(prefix), "00:00:%09.6f ", stamp);
    return std::string(prefix) + "VirtualBox VM 6.1.50 r161033 linux.amd64 release log\n" + prefix + "Log opened " +
           head + prefix + "Process ID: " + std::to_string(pid) + "\n";
}

TEST_F(RunControlTest, TheLoggedProcessIsHeldOnlyWhenItStartedWithTheLog) {
    struct Case {
        const char* name;
        double program_after;  // seconds from the process's start to its program's
        double stamp;          // the log's stamp on "Log opened"; negative: none
        bool held;
    };
    const Case cases[] = {
        {"opened 36 ms into the program", 0.0, 0.036, true},
        {"opened 3 s into a program that started 0.5 s in", 0.5, 3.127, true},
        {"a line without its stamp", 0.0, -1, true},
        {"the log is older than the process: it took the id over", -100, 0.036, false},
        {"the program started long after the process", 300, 0.036, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInProcess child;
        start_log(machine_log(child.pid(), process_started(child.pid()) + c.program_after, c.stamp));
        vm.vm_pid = 0;
        EXPECT_EQ(0, vm.get_vm_process_id());
        EXPECT_EQ(child.pid(), vm.vm_pid);
        EXPECT_EQ(!c.held, vm.vm_process_ended());
        if (c.held) continue;

        // Neither the kill fallback nor the priority reaches it.
        const int nice_before = getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid()));
        StderrCapture inner(slot.file("inner.log"));
        vm.online = true;
        fake.fail_with(fake_vbox::vbox_error("E_FAIL", 0x80004005u));
        EXPECT_EQ(0, vm.stop());
        vm.lower_vm_process_priority();
        vm.poll(false);
        EXPECT_TRUE(child.alive());
        EXPECT_EQ(nice_before, getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())));
        EXPECT_NE(std::string::npos,
                  inner.finish().find(" Status Report: virtualbox/vboxheadless is no longer running.\n"));
    }
    // No time to compare with: the id is taken as it is.
    StandInProcess child;
    start_log("Process ID: " + std::to_string(child.pid()) + "\n");
    EXPECT_EQ(0, vm.get_vm_process_id());
    EXPECT_FALSE(vm.vm_process_ended());
}

TEST_F(RunControlTest, AProcessThatTookTheVmsIdIsLeftAlone) {
    StandInProcess vm_process;
    const pid_t pid = vm_process.pid();
    write_text(slot.file("run_vm/Logs/VBox.log"), machine_log(pid, process_started(pid), 0.036));
    ASSERT_EQ(0, vm.get_vm_process_id());
    ASSERT_FALSE(vm.vm_process_ended());
    vm_process.end();

    pid_t taken = fork_with_pid(pid);
    if (taken < 0) GTEST_SKIP() << "cannot set the next process id here";
    StandInProcess newcomer(taken);
    const int nice_before = getpriority(PRIO_PROCESS, static_cast<id_t>(taken));
    EXPECT_TRUE(vm.vm_process_ended());
    StderrCapture inner(slot.file("inner.log"));
    vm.poll(false);
    vm.crashed = true;  // a VM whose process died reads aborted
    fake.fail_with(fake_vbox::vbox_error("E_FAIL", 0x80004005u));
    EXPECT_EQ(0, vm.poweroff());
    vm.crashed = false;
    vm.online = true;
    EXPECT_EQ(0, vm.stop());
    vm.lower_vm_process_priority();
    EXPECT_TRUE(newcomer.alive());
    EXPECT_EQ(nice_before, getpriority(PRIO_PROCESS, static_cast<id_t>(taken)));
    EXPECT_NE(std::string::npos,
              inner.finish().find(" Status Report: virtualbox/vboxheadless is no longer running.\n"));
}

TEST_F(RunControlTest, StartHeadlessFindsTheProcess) {
    // The fake starts no machine and so writes no log; the file must be there before start(),
    // which takes the process id from it.
    write_text(slot.file("run_vm/Logs/VBox.log"), "00:00:00.100 Process ID: 4321\n");
    fake.set_output("VM \"run_vm\" has been successfully started.\n");
    EXPECT_EQ(0, vm.start());
    EXPECT_EQ(4321, vm.vm_pid);
    EXPECT_EQ((std::vector<std::string>{"startvm \"run_vm\" --type headless"}), commands());
    EXPECT_NE(std::string::npos, capture.finish().find(" Successfully started VM. (PID = '4321')\n"));
}

TEST_F(RunControlTest, StartWithAWindowAndAFailure) {
    vm.headless = false;
    fake.fail_with("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    EXPECT_EQ(static_cast<int>(0x80BB0007u), vm.start());
    set_vbox_runner_calls(nullptr);
    std::vector<std::string> got = commands();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("startvm \"run_vm\"", got[0]);
    EXPECT_NE(std::string::npos, capture.finish().find(" VM failed to start.\n"));
}

TEST_F(RunControlTest, PoweroffOfAMachineThatIsNotOnlineDoesNothing) {
    vm.online = false;
    EXPECT_EQ(0, vm.poweroff());
    EXPECT_EQ(0, vm.stop());
    EXPECT_TRUE(commands().empty());
}

TEST_F(RunControlTest, PoweroffWaitsForTheMachine) {
    vm.online = true;
    // Call 1 is the command itself and succeeds with no output. Later calls get the "poweroff"
    // state, so it is a poll that clears online, and the command list still holds a single entry.
    fake.set_output(1, "");  // the power-off command
    set_state("poweroff");
    EXPECT_EQ(0, vm.poweroff());
    EXPECT_FALSE(vm.online);
    EXPECT_EQ((std::vector<std::string>{"controlvm \"run_vm\" poweroff"}), commands());
    std::string log = capture.finish();
    EXPECT_NE(std::string::npos, log.find(" Powering off VM.\n"));
    EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n"));
}

TEST_F(RunControlTest, RefusedSaveEndsInTheKill) {
    StandInProcess child;
    vm.vm_pid = child.pid();
    vm.online = true;
    // Refused, and the poll after it finds the machine still running.
    fake.fail_with("VBoxManage: error: refused\nVBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    fake.set_answer(2, "name=\"run_vm\"\nVMState=\"running\"\n");
    EXPECT_EQ(0, vm.stop());
    EXPECT_EQ((std::vector<std::string>{"controlvm \"run_vm\" savestate"}), commands());  // not retried
    std::string log = capture.finish();
    EXPECT_NE(std::string::npos, log.find(" Stopping VM.\n"));
    EXPECT_NE(std::string::npos, log.find(" VM did not stop when requested.\n"));
    EXPECT_NE(std::string::npos, log.find(" VM was successfully terminated.\n"));
    // The child was killed.
    int status = 0;
    for (double deadline = dtime() + 10; dtime() < deadline;) {
        if (waitpid(child.pid(), &status, WNOHANG) == child.pid()) break;
        usleep(10000);
    }
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(RunControlTest, PauseAndResumeMoveThePriority) {
    StandInProcess child;
    vm.vm_pid = child.pid();
    fake.set_output("");
    vm.lower_vm_process_priority();
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())));

    EXPECT_EQ(0, vm.pause());
    EXPECT_TRUE(vm.suspended);
    // Raising a priority back needs the privilege to do so.
    if (geteuid() == 0) {
        EXPECT_EQ(0, getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())));
    }

    EXPECT_EQ(0, vm.resume());
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())));
    EXPECT_EQ((std::vector<std::string>{"controlvm \"run_vm\" pause", "controlvm \"run_vm\" resume"}), commands());
    std::string log = capture.finish();
    EXPECT_NE(std::string::npos, log.find(" Restoring VM Process priority.\n"));
    EXPECT_NE(std::string::npos, log.find(" Lowering VM Process priority.\n"));
}

TEST_F(RunControlTest, FailedPauseKeepsTheMachineRunning) {
    fake.fail_with("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    EXPECT_NE(0, vm.pause());
    set_vbox_runner_calls(nullptr);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(6u, commands().size());  // retried
}

TEST_F(RunControlTest, SnapshotIsTakenAndOlderOnesDeleted) {
    // Calls: pause, take, resume, state poll, list, delete, delete.
    fake.set_output("");
    // The poll is the fourth call the fake answers but is not recorded, so seven calls give the
    // six commands expected below.
    fake.set_output(4, "name=\"run_vm\"\nVMState=\"running\"\n");
    fake.set_output(5,
                    "   Name: quern_10 (UUID: old-1)\n"
                    "      Name: quern_600 (UUID: old-2)\n"
                    "         Name: quern_1234 (UUID: new-3) *\n");
    // The fraction is dropped, not rounded: 1234.9 names the snapshot quern_1234. That one is
    // kept, and the others are deleted from the innermost outwards, old-2 before old-1.
    EXPECT_EQ(0, vm.create_snapshot(1234.9));
    EXPECT_EQ(
        (std::vector<std::string>{"controlvm \"run_vm\" pause", "snapshot \"run_vm\" take quern_1234",
                                  "controlvm \"run_vm\" resume", "snapshot \"run_vm\" list ",
                                  "snapshot \"run_vm\" delete \"old-2\" ", "snapshot \"run_vm\" delete \"old-1\" "}),
        commands());
    EXPECT_FALSE(vm.suspended);
    std::string log = capture.finish();
    EXPECT_NE(std::string::npos, log.find(" Creating new snapshot for VM.\n"));
    EXPECT_NE(std::string::npos, log.find(" Checkpoint completed.\n"));
}

TEST_F(RunControlTest, FailedSnapshotLeavesTheMachinePaused) {
    fake.set_answer(1, "");
    fake.fail_with("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.create_snapshot(5));
    set_vbox_runner_calls(nullptr);
    EXPECT_TRUE(vm.suspended);
    for (const std::string& c : commands()) EXPECT_NE("controlvm \"run_vm\" resume", c);
}

// A guest that powers itself off while a checkpoint begins: the pause is
// refused, and a snapshot of the machine going down would be restored and
// run from scratch after a restart.
TEST_F(RunControlTest, SnapshotOnlyOfAPausedMachine) {
    const std::string refused =
        "VBoxManage: error: Invalid machine state: PoweredOff\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component ConsoleWrap, interface "
        "IConsole, callee nsISupports\n";
    struct Case {
        const char* name;
        const char* polled_state;  // after the failed pause
        std::vector<std::string> after_pause;
    };
    const Case cases[] = {
        {"went off", "poweroff", {}},
        {"still running", "running", {}},
        // Paused after all (the answer was lost): it is resumed, not kept.
        {"paused anyway", "paused", {"controlvm \"run_vm\" resume"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        for (int call = 1; call <= 6; ++call) case_fake.fail_with(call, refused);
        case_fake.set_answer(7, std::string("name=\"run_vm\"\nVMState=\"") + c.polled_state + "\"\n");
        VBOX_VM case_vm;
        case_vm.job_vm_name = case_vm.vm_name = "run_vm";
        case_vm.online = true;
        set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
        StderrCapture err(case_slot.file("stderr.log"));
        EXPECT_EQ(VM_NOT_PAUSED, case_vm.create_snapshot(100));
        std::string log = err.finish();
        set_vbox_runner_calls(nullptr);
        std::vector<std::string> expected(6, "controlvm \"run_vm\" pause");
        expected.insert(expected.end(), c.after_pause.begin(), c.after_pause.end());
        EXPECT_EQ(expected, replay_commands(case_slot.path(), true));
        EXPECT_FALSE(case_vm.suspended);
        EXPECT_NE(std::string::npos, log.find(" VM could not be paused: no snapshot taken, this checkpoint is skipped.\n"));
        EXPECT_EQ(std::string::npos, log.find("Checkpoint completed."));
    }
}

TEST_F(RunControlTest, RestoreCurrentSnapshot) {
    fake.set_output("");
    EXPECT_EQ(0, vm.restore_snapshot());
    EXPECT_EQ((std::vector<std::string>{"snapshot \"run_vm\" restorecurrent "}), commands());
    std::string log = capture.finish();
    EXPECT_NE(std::string::npos, log.find(" Restore from previously saved snapshot.\n"));
    EXPECT_NE(std::string::npos, log.find(" Restore completed.\n"));
}

TEST_F(RunControlTest, ExitCodeOfAProcessThatIsNotOurs) {
    // The 99 shows that the function really writes the status. It answers 0 for a process it
    // cannot wait for and for no process id alike, so a caller cannot take 0 as proof of a normal
    // end.
    unsigned long status = 99;
    vm.vm_pid = 1;  // not our child
    EXPECT_EQ(0, vm.get_vm_exit_code(status));
    EXPECT_EQ(0u, status);
    vm.vm_pid = 0;
    status = 99;
    EXPECT_EQ(0, vm.get_vm_exit_code(status));
    EXPECT_EQ(0u, status);
}

}  // namespace
