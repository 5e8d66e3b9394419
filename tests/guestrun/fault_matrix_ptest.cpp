// The fault matrix: guestrun run by the client stand-in against the
// VirtualBox stand-in's fault rules, one row per way a task can end. Every
// row of the start-failure table, every exit of the supervision loop, and
// failing, hanging and session-locked VBoxManage calls in each phase:
// registration and creation, start, poll, pause, resume, snapshot take,
// delete and restore, power-off and clean-up; the refused VirtualBox
// versions and the hypervisor's readiness.
//
// Each row states how the task ends (guestrun's exit status, the finish or
// temporary-exit marker with its reason and notice, a line of the log),
// whether the checkpoint advanced, and what is left registered or running.
// For every row, in addition: no process that guestrun started (a shell, a
// VBoxManage, a VM process) outlives the task unless the row says its VM
// is left running, and no VBoxManage call inherited a descriptor beyond
// standard input, output and error.
//
// The disk-full column fails guestrun's own file calls in the slot with
// ENOSPC at one point of each phase, through the faultfs shim preloaded into
// the first run only; the client starts the task again, with space, when
// the first run left temporarily. Such a row states as well that nothing of
// the task was gone when the next run started (its image, its VM), that the
// client was told of no checkpoint the checkpoint file does not hold, and
// that the guest did every step of its job, none more than once beyond the
// snapshot that the next run resumed from.
//
// A row spends most of its time waiting on guestrun's own periods (the
// 45 s deadline of a query, the 31 s back-off of a locked session, the
// grace after a completion trigger), which no setting shortens. So the program starts the rows it selected side by
// side, each in a directory and a VirtualBox home of its own, and each row's test waits for its task and checks what it
// left: the whole matrix takes about as long as its longest row. CTest runs the program as one test.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/md5_file.h"
#include "tests/descriptors.h"
#include "tests/standins/client/client_process.h"

namespace {

using namespace client_process;

const std::string GUESTRUN = bin_dir + "/guestrun";
const std::string RESULT_NAME = "fault_matrix_task";
// The name the VirtualBox stand-in gives its VM processes, as VirtualBox does.
const char* const VM_PROCESS_NAME = "VBoxHeadless";

// What the slot and VirtualBox hold before the task starts.
enum class BEFORE {
    NOTHING,
    // The job's VM registered and running, as a run killed earlier left it,
    // its log without a process id.
    VM_RUNNING,
};

// ANY: the row does not say (where it ends depends on how far the task
// came before the request).
enum class CHECKPOINT { KEPT, ADVANCED, ANY };

enum class LEFT {
    NOTHING,
    REGISTERED,  // powered off, kept for the restart
    // Its VM process still running: VirtualBox would not stop it, or
    // guestrun was killed before it could. That process is VirtualBox's,
    // not guestrun's child; it is the only one left.
    REGISTERED_AND_RUNNING,
};

struct ROW {
    const char* name;
    // ---- the task
    const char* faults = "";            // fault rules from the start
    const char* late_faults = nullptr;  // rules added once the loop runs
    const char* job = "";               // job elements besides the base job's
    const char* guest = "at 0 cpu 5\nat 40 poweroff\n";
    const char* client = "";                // more client options (--at ...)
    const char* app = "";                   // guestrun's options
    const char* checkpoint_file = nullptr;  // vbox_checkpoint.txt before the start
    BEFORE before = BEFORE::NOTHING;
    bool with_job_file = true;
    bool own_vbox_home = true;  // false: a sandboxed client moves VirtualBox's home
    // ---- host faults in the first run (faultfs.c)
    const char* disk_full = nullptr;   // FAULTFS_FAIL
    const char* disk_files = nullptr;  // FAULTFS_FILES; null: every file of the slot
    const char* fsync_delay = nullptr;  // FAULTFS_DELAY
    bool eio = false;                   // the calls fail with EIO, not ENOSPC
    // ---- how it ends (the last run, when the client restarts the task)
    int exit_status = 0;              // guestrun's
    bool killed = false;              // the client killed guestrun (SIGKILL) instead
    bool finished = false;            // quern_finish_called left
    const char* temporary = nullptr;  // the temporary-exit marker's text
    const char* log = "";             // text that stderr.txt holds
    CHECKPOINT checkpoint = CHECKPOINT::KEPT;
    LEFT left = LEFT::NOTHING;
    double answered_within = 0;  // seconds from the last scripted action to the exit; 0: not checked
    // ---- the guest's work, checked when `steps` is not 0
    int steps = 0;              // the guest appends 1..steps to shared/steps.txt
    bool resumed = false;       // the last start resumed from a snapshot: step 1 was done once
    int trickles = -1;          // trickle-ups the client collected; -1: not checked
    bool output_file = false;   // the "output" file is there at the end
    // The fault struck after the job had ended (its clean-up done): the
    // restart finds no VM and no image, and only finishes the ending.
    bool ended_before_fault = false;
};

// Reasons of the temporary exits, as their markers hold them.
#define MARKER(reason) "86400\n" reason "\n"
const char* const QUIT = "86400\n";
const int EXIT_ABORTED_STATUS = 194;
const char* const CLEAN_UP = MARKER("VM environment needed to be cleaned up.");
const char* const UNMANAGEABLE = MARKER("VM job unmanageable, restarting later.");
const char* const NO_ANSWER = MARKER("Communication with VM Hypervisor failed.");
const char* const DEADLINE_REASON =
    MARKER("A VirtualBox command did not finish in time; the task will be started again later.");
const char* const OLD_VERSION = MARKER("Incompatible version of VirtualBox detected; please upgrade.") "notice\n";

// The abandoned call's log line and the deadline's.
const char* const ABANDONED = "VBoxManage call abandoned before its end, the task is stopping:";
const char* const DEADLINE_45 = "VBoxManage call hit its deadline of 45 seconds and was ended:";

// A first run that takes a snapshot (1000 s of elapsed time are restored,
// so one is due at once) and is quit, then a restart that restores it.
// The snapshot comes after the tenth iteration, when the CPU time is first
// read: only a checkpoint with CPU time makes the restart restore it.
const char* const SNAPSHOT_THEN_RESTART = "--checkpoint-period 11 --at 17:quit --restarts 1 --restart-delay 0";
const char* const AFTER_1000_S = "1000.000000 0.000000 0 0\n";

// The matrix. Builders keep each row to what sets it apart.
struct R : ROW {
    explicit R(const char* n) { name = n; }
    R& faults_(const char* f) {
        faults = f;
        return *this;
    }
    R& late(const char* f) {
        late_faults = f;
        return *this;
    }
    R& job_(const char* j) {
        job = j;
        return *this;
    }
    R& guest_(const char* g) {
        guest = g;
        return *this;
    }
    R& client_(const char* c) {
        client = c;
        return *this;
    }
    R& app_(const char* a) {
        app = a;
        return *this;
    }
    R& seed(const char* c) {
        checkpoint_file = c;
        return *this;
    }
    R& before_(BEFORE b) {
        before = b;
        return *this;
    }
    R& no_job_file() {
        with_job_file = false;
        return *this;
    }
    R& sandboxed() {
        own_vbox_home = false;
        return *this;
    }
    R& finishes(int status, const char* line) {
        exit_status = status;
        finished = status == 0;
        log = line;
        return *this;
    }
    // The client's patience ran out: it asked the task to quit and killed
    // it 10 s later, while guestrun was still at `line`.
    R& is_killed(const char* line) {
        killed = true;
        log = line;
        return *this;
    }
    R& exits_temporarily(const char* marker, const char* line) {
        temporary = marker;
        log = line;
        return *this;
    }
    R& checkpoint_advances() {
        checkpoint = CHECKPOINT::ADVANCED;
        return *this;
    }
    R& leaves(LEFT l) {
        left = l;
        return *this;
    }
    R& within(double s) {
        answered_within = s;
        return *this;
    }
    R& any_checkpoint() {
        checkpoint = CHECKPOINT::ANY;
        return *this;
    }
    // The first run's file calls fail as `rule` says (faultfs.c), those of
    // the files named by `files` alone when given.
    R& disk_full_(const char* rule, const char* files = nullptr) {
        disk_full = rule;
        disk_files = files;
        return *this;
    }
    R& failing_with_eio() {
        eio = true;
        return *this;
    }
    R& slow_fsync(const char* delay) {
        fsync_delay = delay;
        return *this;
    }
    R& does_steps(int n, bool from_snapshot) {
        steps = n;
        resumed = from_snapshot;
        return *this;
    }
    R& collects(int n) {
        trickles = n;
        return *this;
    }
    R& with_output() {
        output_file = true;
        return *this;
    }
    R& after_the_end() {
        ended_before_fault = true;
        return *this;
    }
};

// The guest of the disk-full rows: a CPU load, one numbered step a second
// for 20 s, then it powers off.
const char* const STEPPING_GUEST =
    "at 0 cpu 5\n"
    "at 1 append steps.txt 1\nat 2 append steps.txt 2\nat 3 append steps.txt 3\nat 4 append steps.txt 4\n"
    "at 5 append steps.txt 5\nat 6 append steps.txt 6\nat 7 append steps.txt 7\nat 8 append steps.txt 8\n"
    "at 9 append steps.txt 9\nat 10 append steps.txt 10\nat 11 append steps.txt 11\n"
    "at 12 append steps.txt 12\nat 13 append steps.txt 13\nat 14 append steps.txt 14\n"
    "at 15 append steps.txt 15\nat 16 append steps.txt 16\nat 17 append steps.txt 17\n"
    "at 18 append steps.txt 18\nat 19 append steps.txt 19\nat 20 append steps.txt 20\n"
    "at 21 poweroff\n";
const int STEPPING_GUEST_STEPS = 20;
// Frequent checkpoints (a snapshot is due at once and every 3 s), and one
// restart for a first run that leaves temporarily.
const char* const DISK_FULL_CLIENT = "--checkpoint-period 3 --restarts 1 --restart-delay 0";
const char* const DISK_FULL_THEN_QUIT = "--checkpoint-period 3 --restarts 1 --restart-delay 0 --at 12:quit";

// A quit (or an abort) at the instant `client_options` give, with every
// fsync of the slot slowed down by 1.5 s; a snapshot is due at once. So
// slowed, the loop starts about 14 s after the client, its first
// checkpoint takes until about 24 s and the second starts at about 27 s.
R stop_around_snapshot(const char* name, const char* client_options, bool quit) {
    R r = R(name).seed(AFTER_1000_S).client_(client_options).slow_fsync("fsync:1.5").any_checkpoint();
    if (quit) return r.exits_temporarily(QUIT, "Ending the task: the client asked the task to quit").leaves(LEFT::REGISTERED);
    return r.finishes(EXIT_ABORTED_STATUS, "VM Execution Log:");
}

// A disk-full row: the stepping guest, frequent checkpoints, and the task
// that finishes in the end with every step done.
R disk_full_row(const char* name, const char* rule, const char* files, const char* client_options) {
    return R(name)
        .seed(AFTER_1000_S)
        .guest_(STEPPING_GUEST)
        .client_(client_options)
        .disk_full_(rule, files)
        .any_checkpoint()
        .finishes(0, "called quern_finish(0)");
}

const ROW ROWS[] = {
    // ---- Start-up checks
    R("VersionQueryFails")
        .faults_("fail --version code=0x80004005\n")
        .exits_temporarily(MARKER("Detection of VM Hypervisor failed."), "Could not detect VM Hypervisor."),
    R("SandboxWithAWindow")
        .client_("--using-sandbox --vbox-window")
        .sandboxed()
        .exits_temporarily(MARKER("Incompatible configuration detected."),
                           "NOTE: QUERN cannot be installed as a service"),
    R("Version4_2_6")
        .faults_("version text=4.2.6r82870\n")
        .exits_temporarily(OLD_VERSION, "Incompatible version of VirtualBox detected."),
    R("Version4_2_18")
        .faults_("version text=4.2.18r88780\n")
        .exits_temporarily(OLD_VERSION, "Incompatible version of VirtualBox detected."),
    R("Version4_3_0")
        .faults_("version text=4.3.0r89960\n")
        .exits_temporarily(OLD_VERSION, "Incompatible version of VirtualBox detected."),
    R("Version4_2_60")
        .faults_("version text=4.2.60r99999\n")
        .exits_temporarily(OLD_VERSION, "Incompatible version of VirtualBox detected."),
    R("HostInfoEmpty")
        .faults_("hostinfo empty\n")
        .exits_temporarily(NO_ANSWER, "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory)."),
    R("HostInfoWithoutDriver")
        .faults_("hostinfo no-driver\n")
        .exits_temporarily(MARKER("Please update/recompile VirtualBox kernel drivers."),
                           "WARNING: The vboxdrv kernel module is not loaded."),
    R("HostInfoFails")
        .faults_("fail list/hostinfo code=0x80004005\n")
        .exits_temporarily(NO_ANSWER, "Could not communicate with VM Hypervisor."),
    R("HostInfoHangs").faults_("hang list/hostinfo seconds=100\n").exits_temporarily(NO_ANSWER, DEADLINE_45),
    R("NoJobFile").no_job_file().finishes(148, "can't parse job file: -108"),
    R("JobFileNotXml").job_("<os_name>").finishes(144, "can't parse job file: -112"),
    R("DurationUsedUpBeforeTheStart")
        .job_("<job_duration>50</job_duration>")
        .seed("100.000000 5.000000 0 0\n")
        .finishes(197, "Detected: Minimum checkpoint interval"),

    // ---- The start-failure table, in its order
    R("RestoreWithTheServiceCrashing")
        .client_(SNAPSHOT_THEN_RESTART)
        .seed(AFTER_1000_S)
        .faults_("rpc-unavailable snapshot/restorecurrent\n")
        .finishes(108, "VboxSvc crashed while attempting to restore the current snapshot.")
        .checkpoint_advances()
        .leaves(LEFT::REGISTERED),
    R("RunningVmThatWillNotStop")
        .before_(BEFORE::VM_RUNNING)
        .faults_("fail controlvm/poweroff code=0x80004005\nno-process-id\n")
        .exits_temporarily(CLEAN_UP, "   NOTE: VM was already running.")
        .leaves(LEFT::REGISTERED_AND_RUNNING),
    R("SixtyFourBitGuestWithoutAcceleration")
        .job_("<os_name>Linux26_64</os_name>")
        .client_("--p-features \"fpu hypervisor\"")
        .exits_temporarily(MARKER("Please upgrade QUERN to the latest version."),
                           "VM type requires acceleration but the current configuration cannot support it.")
        .leaves(LEFT::REGISTERED),
    R("RegistrationQueryHangs")
        .faults_("hang showvminfo seconds=100 times=1\n")
        .exits_temporarily(CLEAN_UP, "    This is a temporary problem and so this job will be rescheduled"),
    R("AccelerationDisabledInTheLog")
        .faults_("start-error name=VERR_VMX_MSR_LOCKED_OR_DISABLED\n")
        .finishes(108, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"),
    R("AccelerationDisabledInTheStartAnswer")
        .faults_("fail startvm code=0x80004005 text=AMD-V is disabled in the BIOS (or by the host OS) "
                 "(VERR_SVM_DISABLED)\n")
        .finishes(108, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"),
    R("AccelerationNotSupported")
        .faults_("start-error name=VERR_VMX_NO_VMX\n")
        .finishes(5, "NOTE: VirtualBox has reported an improperly configured virtual machine."),
    R("AccelerationInUse")
        .faults_("start-error name=VERR_VMX_IN_VMX_ROOT_MODE\n")
        .exits_temporarily(MARKER("Forign VM Hypervisor locked hardware acceleration features."),
                           "NOTE: VirtualBox hypervisor reports that another hypervisor has locked")
        .leaves(LEFT::REGISTERED),
    R("HostOutOfMemoryAtTheStart")
        .faults_("start-error name=VERR_NO_MEMORY\n")
        .exits_temporarily(MARKER("VM Hypervisor was unable to allocate enough memory to start VM."),
                           "NOTE: VirtualBox has failed to allocate enough memory to start")
        .leaves(LEFT::REGISTERED),
    R("StartSessionLocked")
        .faults_("session-locked startvm\n")
        .exits_temporarily(CLEAN_UP, "NOTE: VM session lock error encountered.")
        .leaves(LEFT::REGISTERED),
    R("StartFails").faults_("fail startvm code=0x80070057\n").finishes(87, "Hypervisor System Log:"),
    R("StartWithoutProcessId").faults_("no-process-id\n").finishes(74, "VM failed to start."),
    R("RegisterOnly").app_("--register_only").finishes(148, "Hypervisor System Log:"),

    // ---- The start-up's other exit
    // The online wait ends when the started machine is seen off: the loop
    // then ends the task as for any guest that powered itself off.
    R("OffBeforeOnline").guest_("at 0 poweroff\n").finishes(0, "VM stopped before it came online."),

    // ---- Every exit of the loop
    R("GuestPowersOff").guest_("at 0 cpu 5\nat 3 poweroff\n").finishes(0, "Virtual machine exited."),
    R("GuestPowersOffBeforeItsDuration")
        .job_("<job_duration>100</job_duration>")
        .guest_("at 0 cpu 5\nat 3 poweroff\n")
        .finishes(194, "VM Premature Shutdown Detected."),
    // The VM process is gone: the next run resumes from the last snapshot.
    R("GuestCrashes")
        .faults_("guest-crash at=3 state=aborted\n")
        .exits_temporarily(MARKER("VM process died unexpectedly; resuming from the last snapshot."),
                           "VM process died (1 of 3 restarts since the last snapshot)")
        .leaves(LEFT::REGISTERED),
    R("GuestInGuruMeditation")
        .faults_("guest-crash at=3 state=gurumeditation\n")
        .finishes(194, "VM Premature Shutdown Detected."),
    R("HostOutOfMemoryWhileRunning")
        .faults_("host-memory-low at=2\n")
        .exits_temporarily(MARKER("VM Hypervisor was unable to allocate enough memory."),
                           "NOTE: VirtualBox has failed to allocate enough memory to continue.")
        .leaves(LEFT::REGISTERED),
    // The guest's own log lines never read as the host's trouble: a guest
    // that names a host failure and powers off has simply ended.
    R("GuestLogNamingAHostFailure")
        .guest_("at 0 cpu 5\nat 2 log allocation failed: VERR_NO_MEMORY\nat 4 poweroff\n")
        .finishes(0, "Virtual machine exited."),
    R("GuestOutOfMemory")
        .faults_("guest-oom at=3\n")
        .finishes(205, "ERROR: VM reports there is not enough memory to finish the task."),
    R("Quit")
        .client_("--at 5:quit")
        .exits_temporarily(QUIT, "Successfully powered off VM.")
        .leaves(LEFT::REGISTERED)
        .within(5),
    R("HeartbeatLost")
        .client_("--at 5:stop-heartbeat")
        .exits_temporarily(QUIT, "No heartbeat from client for 30 sec - exiting")
        .leaves(LEFT::REGISTERED),
    R("Abort").client_("--at 5:abort").finishes(194, "VM Execution Log:").within(15),
    R("AbortWhileSuspended").client_("--at 3:suspend --at 6:abort").finishes(194, "VM Execution Log:").within(15),
    R("SuspendAndResume")
        .guest_("at 0 cpu 5\nat 6 poweroff\n")
        .client_("--at 3:suspend --at 6:resume")
        .finishes(0, "Virtual machine exited."),
    R("JobDurationReached")
        .job_("<job_duration>5</job_duration><enable_cern_dataformat/>")
        .finishes(0, "called quern_finish(0)"),
    R("CompletionTrigger")
        .job_("<completion_trigger_file>done</completion_trigger_file>")
        .guest_("at 0 cpu 5\nat 2 create done yes\n")
        .finishes(0, "called quern_finish(0)"),
    R("CheckpointTaken")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3")
        .guest_("at 0 cpu 5\nat 8 poweroff\n")
        .finishes(0, "Checkpoint completed.")
        .checkpoint_advances(),
    // A VM that will not pause (say, it powers itself off) is not
    // snapshotted: the checkpoint is skipped and the loop goes on.
    R("CheckpointOfAVmThatWillNotPause")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3")
        .faults_("fail controlvm/pause code=0x80bb0002\n")
        .guest_("at 0 cpu 5\nat 8 poweroff\n")
        .finishes(0, "no snapshot taken, this checkpoint is skipped."),

    // ---- Registration and creation
    R("CreateFails").faults_("fail createvm code=0x80004005\n").finishes(5, "Hypervisor System Log:"),
    R("CreateFailsHalfWay").faults_("fail storageattach code=0x80004005\n").finishes(5, "Hypervisor System Log:"),
    // A deadline is the host's trouble: a temporary exit, the image kept.
    R("CreateHangs")
        .faults_("hang createvm seconds=100\n")
        .exits_temporarily(DEADLINE_REASON, DEADLINE_45),
    R("CreateSessionLocked")
        .faults_("session-locked modifyvm\n")
        .exits_temporarily(CLEAN_UP, "NOTE: VM session lock error encountered.")
        .leaves(LEFT::REGISTERED),

    // ---- Start
    R("StartHangsThenQuit")
        .faults_("hang startvm seconds=280\n")
        .client_("--at 5:quit")
        .exits_temporarily(QUIT, ABANDONED)
        .leaves(LEFT::REGISTERED)
        .within(5),
    R("StartHangsThenAbort")
        .faults_("hang startvm seconds=280\n")
        .client_("--at 5:abort")
        .finishes(194, ABANDONED)
        .within(15),

    // ---- Poll
    R("PollFailsForAWhile")
        .late("fail showvminfo code=0x80004005 times=5\n")
        .guest_("at 0 cpu 5\nat 8 poweroff\n")
        .finishes(0, "Virtual machine exited."),
    // A locked session is waited for, 1, 2 and 4 s, and the loop goes on.
    R("PollSessionLockedForAWhile")
        .late("session-locked showvminfo times=3\n")
        .guest_("at 0 cpu 5\nat 8 poweroff\n")
        .finishes(0, "Virtual machine exited."),
    R("PollHangsThenQuit")
        .late("hang showvminfo seconds=280 times=1\n")
        .client_("--at 15:quit")
        .exits_temporarily(QUIT, ABANDONED)
        .leaves(LEFT::REGISTERED)
        .within(5),

    // ---- Pause
    R("PauseFails")
        .late("fail controlvm/pause code=0x80004005\n")
        .guest_("at 0 cpu 5\nat 12 poweroff\n")
        .client_("--at 5:suspend --at 8:resume")
        .finishes(0, "Error in pause VM for VM"),
    R("PauseSessionLocked")
        .late("session-locked controlvm/pause\n")
        .client_("--at 5:suspend")
        .exits_temporarily(UNMANAGEABLE, "ERROR: VM task failed to pause")
        .leaves(LEFT::REGISTERED),
    R("PauseHangsThenQuit")
        .late("hang controlvm/pause seconds=280 times=1\n")
        .client_("--at 5:suspend --at 9:quit")
        .exits_temporarily(QUIT, ABANDONED)
        .leaves(LEFT::REGISTERED)
        .within(5),

    // ---- Resume
    R("ResumeFailsForAWhile")
        .late("fail controlvm/resume code=0x80004005 times=8\n")
        .guest_("at 0 cpu 5\nat 8 poweroff\n")
        .client_("--at 4:suspend --at 6:resume")
        .finishes(0, "Error in resume VM for VM"),
    R("ResumeSessionLocked")
        .late("session-locked controlvm/resume\n")
        .client_("--at 4:suspend --at 6:resume")
        .exits_temporarily(UNMANAGEABLE, "ERROR: VM task failed to resume")
        .leaves(LEFT::REGISTERED),
    R("ResumeHangsThenQuit")
        .late("hang controlvm/resume seconds=280 times=1\n")
        .client_("--at 4:suspend --at 6:resume --at 10:quit")
        .exits_temporarily(QUIT, ABANDONED)
        .leaves(LEFT::REGISTERED)
        .within(5),

    // ---- Snapshot take
    R("SnapshotFails")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3")
        .faults_("fail snapshot/take code=0x80004005\n")
        .exits_temporarily(UNMANAGEABLE, "ERROR: Checkpoint maintenance failed")
        .leaves(LEFT::REGISTERED),
    R("SnapshotSessionLocked")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3")
        .faults_("session-locked snapshot/take\n")
        .exits_temporarily(UNMANAGEABLE, "ERROR: Checkpoint maintenance failed")
        .leaves(LEFT::REGISTERED),
    // The client's time runs out while the snapshot hangs: it asks the task
    // to quit, and kills it 10 s later if it is still there.
    R("SnapshotHangsUntilTheClientsTimeout")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3 --timeout 20")
        .faults_("hang snapshot/take seconds=280\n")
        .exits_temporarily(QUIT, ABANDONED)
        .leaves(LEFT::REGISTERED),
    R("SnapshotHangsThenAbort")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3 --at 12:abort")
        .faults_("hang snapshot/take seconds=280\n")
        .finishes(194, ABANDONED)
        .within(15),

    // ---- Snapshot delete: the second checkpoint deletes the first snapshot
    R("SnapshotDeleteFails")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3")
        .faults_("fail snapshot/delete code=0x80004005\n")
        .exits_temporarily(UNMANAGEABLE, "ERROR: Checkpoint maintenance failed")
        .checkpoint_advances()
        .leaves(LEFT::REGISTERED),
    R("SnapshotDeleteSessionLocked")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3")
        .faults_("session-locked snapshot/delete\n")
        .exits_temporarily(UNMANAGEABLE, "ERROR: Checkpoint maintenance failed")
        .checkpoint_advances()
        .leaves(LEFT::REGISTERED),
    R("SnapshotDeleteHangsThenQuit")
        .seed(AFTER_1000_S)
        .client_("--checkpoint-period 3 --at 15:quit")
        .faults_("hang snapshot/delete seconds=280\n")
        .exits_temporarily(QUIT, ABANDONED)
        .checkpoint_advances()
        .leaves(LEFT::REGISTERED)
        .within(5),

    // ---- Snapshot restore, at the restart
    R("RestoreFails")
        .client_(SNAPSHOT_THEN_RESTART)
        .seed(AFTER_1000_S)
        .faults_("fail snapshot/restorecurrent code=0x80004005\n")
        .finishes(5, "Hypervisor System Log:")
        .checkpoint_advances(),
    R("RestoreSessionLocked")
        .client_(SNAPSHOT_THEN_RESTART)
        .seed(AFTER_1000_S)
        .faults_("session-locked snapshot/restorecurrent\n")
        .exits_temporarily(CLEAN_UP, "NOTE: VM session lock error encountered.")
        .checkpoint_advances()
        .leaves(LEFT::REGISTERED),
    R("RestoreHangsThenQuit")
        .client_("--checkpoint-period 11 --at 17:quit --at 27:quit --restarts 1 --restart-delay 0")
        .seed(AFTER_1000_S)
        .faults_("hang snapshot/restorecurrent seconds=280\n")
        .exits_temporarily(QUIT, ABANDONED)
        .checkpoint_advances()
        .leaves(LEFT::REGISTERED)
        .within(5),

    // ---- Power-off, on a quit
    R("PowerOffFails")
        .late("fail controlvm/poweroff code=0x80004005\n")
        .client_("--at 8:quit")
        .exits_temporarily(QUIT, "VM was successfully terminated.")
        .leaves(LEFT::REGISTERED),
    R("PowerOffHangs")
        .late("hang controlvm/poweroff seconds=100\n")
        .client_("--at 8:quit --timeout 150")
        .exits_temporarily(QUIT, DEADLINE_45)
        .leaves(LEFT::REGISTERED),
    // Every call of guestrun dies with it: the hanging power-off is not
    // left behind when the client kills guestrun's process group.
    R("PowerOffHangsPastTheClientsPatience")
        .late("hang controlvm/poweroff seconds=100\n")
        .client_("--timeout 12")
        .is_killed("Powering off VM.")
        .leaves(LEFT::REGISTERED_AND_RUNNING),
    R("PowerOffSessionLocked")
        .late("session-locked controlvm/poweroff\n")
        .client_("--at 8:quit")
        .exits_temporarily(QUIT, "VM was successfully terminated.")
        .leaves(LEFT::REGISTERED),

    // ---- Clean-up, at the end of a job: best effort
    R("CleanUpFails")
        .faults_("fail unregistervm code=0x80004005\n")
        .guest_("at 0 cpu 5\nat 3 poweroff\n")
        .finishes(0, "Virtual machine exited.")
        .leaves(LEFT::REGISTERED),
    R("CleanUpHangs")
        .faults_("hang unregistervm seconds=100\n")
        .guest_("at 0 cpu 5\nat 3 poweroff\n")
        .finishes(0, DEADLINE_45)
        .leaves(LEFT::REGISTERED),
    R("CleanUpSessionLocked")
        .faults_("session-locked unregistervm\n")
        .guest_("at 0 cpu 5\nat 3 poweroff\n")
        .finishes(0, "Virtual machine exited.")
        .leaves(LEFT::REGISTERED),

    // ---- Disk full (ENOSPC), phase by phase: the first run's calls fail,
    // the next start has space again. A record that cannot be written is
    // logged and the step it protects goes ahead; a checkpoint whose files
    // cannot be written is not reported.
    disk_full_row("DiskFullAtCreation", "write:1", "vbox_task_state.txt", DISK_FULL_CLIENT)
        .finishes(0, "Task state creating could not be recorded")
        .does_steps(STEPPING_GUEST_STEPS, false),
    // The end's record too: the clean-up goes ahead as without one.
    disk_full_row("DiskFullForTheTaskRecordAllRun", "rename:1+", "vbox_task_state.txt", DISK_FULL_CLIENT)
        .finishes(0, "Task state ended could not be recorded")
        .does_steps(STEPPING_GUEST_STEPS, false),
    disk_full_row("DiskFullForTheFloppy", "write:1+", "vm_floppy", DISK_FULL_CLIENT)
        .does_steps(STEPPING_GUEST_STEPS, false),
    disk_full_row("DiskFullForTheFirstCheckpointFile", "write:1", "vbox_checkpoint.txt", DISK_FULL_CLIENT)
        .finishes(0, "vbox_checkpoint.txt could not be written: write() failed")
        .does_steps(STEPPING_GUEST_STEPS, false),
    // Every checkpoint file of the first run: its snapshot is kept by the
    // task record alone, and the restart resumes from it with its times.
    disk_full_row("DiskFullForEveryCheckpointWrite", "write:1+", "vbox_checkpoint.txt", DISK_FULL_THEN_QUIT)
        .finishes(0, "Checkpoint not reported: the snapshot's times are only in vbox_task_state.txt.")
        .does_steps(STEPPING_GUEST_STEPS, true),
    // The restart takes the snapshot's times from the record.
    disk_full_row("DiskFullForEveryCheckpointFsync", "fsync:1+", "vbox_checkpoint.txt", DISK_FULL_THEN_QUIT)
        .finishes(0, "was taken after the checkpoint file was last written; resuming from it.")
        .does_steps(STEPPING_GUEST_STEPS, true),
    disk_full_row("DiskFullForEveryCheckpointRename", "rename:1+", "vbox_checkpoint.txt", DISK_FULL_THEN_QUIT)
        .finishes(0, "Checkpoint skipped: the last snapshot's times are not yet in vbox_checkpoint.txt.")
        .does_steps(STEPPING_GUEST_STEPS, true),
    // After the first snapshot, neither the checkpoint file nor the task
    // record can be written: no snapshot is taken that no file has the
    // times of, and none is reported.
    disk_full_row("DiskFullForBothStateFilesAfterTheFirstSnapshot", "write:7+", "vbox_checkpoint.txt,vbox_task_state.txt",
                  DISK_FULL_THEN_QUIT)
        .finishes(0, "Checkpoint skipped: the task state could not be recorded before the snapshot.")
        .does_steps(STEPPING_GUEST_STEPS, true),
    disk_full_row("DiskFullForATrickleMessage", "write:1", "trickle_up.xml", DISK_FULL_CLIENT)
        .job_("<trickle_trigger_file>result</trickle_trigger_file>")
        .guest_(
            "at 0 cpu 5\nat 1 append steps.txt 1\nat 2 append steps.txt 2\nat 3 create result <r>1</r>\n"
            "at 4 append steps.txt 3\nat 24 poweroff\n")
        .finishes(0, "sent trickle-up of variety result")
        .does_steps(3, false)
        .collects(1),
    // The end's markers and files: a task whose end could not be marked is
    // started again and ends the same way.
    disk_full_row("DiskFullForTheTemporaryExitMarker", "open:1", "quern_temporary_exit", DISK_FULL_THEN_QUIT)
        .finishes(0, "quern_temporary_exit() failed")
        .does_steps(STEPPING_GUEST_STEPS, true),
    disk_full_row("DiskFullForTheFinishMarker", "open:1", "quern_finish_called", DISK_FULL_CLIENT)
        .finishes(0, "quern_finish: can't create quern_finish_called")
        .does_steps(STEPPING_GUEST_STEPS, false)
        .after_the_end(),
    disk_full_row("DiskFullForTheOutputFile", "write:1", "output", DISK_FULL_CLIENT)
        .seed(nullptr)
        .job_("<job_duration>12</job_duration><enable_cern_dataformat/>")
        .does_steps(10, false)
        .with_output()
        .after_the_end(),
    // The whole slot is full from the record after the first snapshot on;
    // the client's quit then cannot be marked either.
    disk_full_row("DiskFullEverywhereAfterTheFirstSnapshot", "rename:6+", nullptr, DISK_FULL_THEN_QUIT)
        .finishes(0, "quern_temporary_exit() failed")
        .does_steps(STEPPING_GUEST_STEPS, true),
    // EIO instead of ENOSPC is the same to the task: shown on the rows that
    // keep the most.
    disk_full_row("DiskFailingForEveryCheckpointWrite", "write:1+", "vbox_checkpoint.txt", DISK_FULL_THEN_QUIT)
        .failing_with_eio()
        .finishes(0, "vbox_checkpoint.txt could not be written: write() failed")
        .does_steps(STEPPING_GUEST_STEPS, true),
    // ---- Quit and abort around a snapshot, with every fsync 1.5 s slow so
    // that the requests land in each write of a checkpoint (its record
    // before the take, the take, the checkpoint file, the record after it)
    // and between them: the VM is never left running, the quit leaves it
    // powered off and registered with the temporary-exit marker, the abort
    // removes it and ends with 194.
    stop_around_snapshot("QuitAt12sAroundASnapshot", "--checkpoint-period 3 --at 12:quit", true),
    stop_around_snapshot("QuitAt14sAroundASnapshot", "--checkpoint-period 3 --at 14:quit", true),
    stop_around_snapshot("QuitAt16sAroundASnapshot", "--checkpoint-period 3 --at 16:quit", true),
    stop_around_snapshot("QuitAt18sAroundASnapshot", "--checkpoint-period 3 --at 18:quit", true),
    stop_around_snapshot("QuitAt20sAroundASnapshot", "--checkpoint-period 3 --at 20:quit", true),
    stop_around_snapshot("QuitAt22sAroundASnapshot", "--checkpoint-period 3 --at 22:quit", true),
    stop_around_snapshot("QuitAt24sAroundASnapshot", "--checkpoint-period 3 --at 24:quit", true),
    stop_around_snapshot("QuitAt26sAroundASnapshot", "--checkpoint-period 3 --at 26:quit", true),
    stop_around_snapshot("QuitAt28sAroundASnapshot", "--checkpoint-period 3 --at 28:quit", true),
    stop_around_snapshot("AbortAt12sAroundASnapshot", "--checkpoint-period 3 --at 12:abort", false),
    stop_around_snapshot("AbortAt14sAroundASnapshot", "--checkpoint-period 3 --at 14:abort", false),
    stop_around_snapshot("AbortAt16sAroundASnapshot", "--checkpoint-period 3 --at 16:abort", false),
    stop_around_snapshot("AbortAt18sAroundASnapshot", "--checkpoint-period 3 --at 18:abort", false),
    stop_around_snapshot("AbortAt20sAroundASnapshot", "--checkpoint-period 3 --at 20:abort", false),
    stop_around_snapshot("AbortAt22sAroundASnapshot", "--checkpoint-period 3 --at 22:abort", false),
    stop_around_snapshot("AbortAt24sAroundASnapshot", "--checkpoint-period 3 --at 24:abort", false),
    stop_around_snapshot("AbortAt26sAroundASnapshot", "--checkpoint-period 3 --at 26:abort", false),
    stop_around_snapshot("AbortAt28sAroundASnapshot", "--checkpoint-period 3 --at 28:abort", false),
};

const char* const BASE_JOB_HEAD =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <enable_floppyio/>\n"
    "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n";

// Whether `pid`'s environment names a VirtualBox home beneath `root`: every
// process guestrun starts inherits it, and nothing else has it.
bool belongs_to(pid_t pid, const std::string& root) {
    std::string env = read_all("/proc/" + std::to_string(pid) + "/environ");
    std::string mark = "VBOX_USER_HOME=" + root + "/";
    for (size_t p = 0; p < env.size(); p = env.find('\0', p) + 1) {
        if (env.compare(p, mark.size(), mark) == 0) return true;
        if (env.find('\0', p) == std::string::npos) break;
    }
    return false;
}

// Live processes (zombies aside) whose VirtualBox home is beneath `root`,
// each as "PID (NAME) COMMAND LINE".
std::vector<std::string> processes_of(const std::string& root) {
    std::vector<std::string> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (struct dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid() || !belongs_to(pid, root)) continue;
        std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
        std::string cmd = read_all("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : cmd) {
            if (c == '\0') c = ' ';
        }
        std::string comm = read_all("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        found.push_back(std::to_string(pid) + " (" + comm + ") " + cmd);
    }
    closedir(d);
    return found;
}

// Starts /bin/sh with `script` in environment `env`, its descriptors above
// standard error closed: the rows run side by side, and a file another
// row's thread has open at that moment must not reach the programs under
// test. Standard output goes into a pipe when `out` is given. -1 on failure.
pid_t spawn_shell(const std::string& script, const std::vector<std::string>& env, int* out = nullptr) {
    int fds[2] = {-1, -1};
    if (out && pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out) posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (out) {
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

// The exit code of our child `pid`, 128 plus the signal that ended it, or
// -1 when there is no child.
int wait_child(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a row's task left: gathered while the rows run side by side, checked
// by the row's test afterwards.
struct OUTCOME {
    CLIENT_RUN run;
    bool loop_ran = true;  // the loop was seen running before the late rules
    std::string stderr_txt;
    bool finish_marker = false;
    bool temporary_marker = false;
    bool image_kept = false;  // vm_image.vdi still in the slot
    std::string temporary_text;
    double checkpoint_before = -1, checkpoint_after = -1;
    bool registered = false, vm_running = false;
    std::string vms, running_vms;
    std::vector<std::string> calls;  // VBoxManage.fds: what each call inherited
    std::vector<std::string> left;   // processes still there
    // The rows with host faults: the shim's record of the first run's calls,
    // and the slot and VirtualBox's registry as the next start found them
    // (empty when there was none).
    std::string faultfs_log;
    bool restarted = false;
    std::string slot_at_restart, registry_at_restart;
    double checkpoint_at_restart = -1;
    std::vector<std::string> steps;  // shared/steps.txt
    bool output_file = false;

    std::string context() const { return "\n--- client:\n" + run.out + run.err + "\n--- stderr.txt:\n" + stderr_txt; }
};

// One row's task, in a directory of its own under `root`: its slot, its
// project, its VirtualBox home.
class ROW_RUN {
public:
    ROW_RUN(const ROW& r, const std::string& root)
        : row_(r),
          root_(root),
          slot_(root + "/slot"),
          project_(root + "/project"),
          home_(root + "/vbox"),
          events_(root + "/events.jsonl"),
          vm_("quern_" + md5_string(RESULT_NAME).substr(0, 16)) {
        const char* path = getenv("PATH");
        env_ = {"PATH=" + bin_dir + ":" + (path ? path : "/usr/bin:/bin"), "VBOX_USER_HOME=" + home_, "HOME=" + root_,
                "LANG=C"};
    }

    OUTCOME run() {
        OUTCOME o;
        prepare();
        o.checkpoint_before = checkpointed_elapsed();
        run_task(o);
        observe(o);
        clean_up();
        return o;
    }

private:
    // The stand-in's answer to `args`, its output and error merged.
    std::string vbox(const std::string& args) const {
        int fd = -1;
        pid_t pid = spawn_shell("exec VBoxManage " + args + " 2>&1", env_, &fd);
        std::string out;
        if (pid < 0) return out;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        close(fd);
        wait_child(pid);
        return out;
    }

    double checkpointed_elapsed() const {
        std::string text = read_all(slot_ + "/vbox_checkpoint.txt");
        return text.empty() ? -1 : atof(text.c_str());
    }

    // Waits up to `seconds` for `text` in guestrun's log.
    bool log_shows(const std::string& text, double seconds) const {
        for (double end = dtime() + seconds; dtime() < end; usleep(100000)) {
            if (read_all(slot_ + "/stderr.txt").find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Waits up to `seconds` for the processes of this row to be gone, VM
    // processes aside when `but_vm` says so, and returns those still there.
    std::vector<std::string> processes_left(double seconds, bool but_vm) const {
        auto is_vm = [](const std::string& p) {
            return p.find(" (" + std::string(VM_PROCESS_NAME) + ") ") != std::string::npos;
        };
        auto look = [&] {
            std::vector<std::string> left = processes_of(root_);
            if (but_vm) left.erase(std::remove_if(left.begin(), left.end(), is_vm), left.end());
            return left;
        };
        std::vector<std::string> left = look();
        for (double end = dtime() + seconds; !left.empty() && dtime() < end; usleep(100000)) left = look();
        return left;
    }

    // guestrun as the client starts it: for a row with host faults, a script
    // that preloads the shim into the first run only, and before any later
    // run notes what the slot and VirtualBox still hold.
    std::string program() const {
        if (!row_.disk_full && !row_.fsync_delay) return GUESTRUN;
        std::string settings = "LD_PRELOAD=" + bin_dir + "/libfaultfs.so FAULTFS_LOG=" + root_ + "/faultfs.log";
        if (row_.disk_full) settings += std::string(" FAULTFS_FAIL='") + row_.disk_full + "'";
        if (row_.disk_files) settings += std::string(" FAULTFS_FILES='") + row_.disk_files + "'";
        if (row_.fsync_delay) settings += std::string(" FAULTFS_DELAY='") + row_.fsync_delay + "'";
        if (row_.eio) settings += " FAULTFS_ERRNO=EIO";
        std::string script = root_ + "/guestrun.sh";
        write_all(script,
                  "#!/bin/sh\n"
                  "if [ ! -e " + root_ + "/first_run ]; then\n"
                  "  : > " + root_ + "/first_run\n"
                  "  exec env " + settings + " " + GUESTRUN + " \"$@\"\n"
                  "fi\n"
                  "ls " + slot_ + " > " + root_ + "/slot_at_restart\n"
                  "cp " + home_ + "/standin/registry " + root_ + "/registry_at_restart\n"
                  "cp " + slot_ + "/vbox_checkpoint.txt " + root_ + "/checkpoint_at_restart\n"
                  "exec " + GUESTRUN + " \"$@\"\n");
        chmod(script.c_str(), 0755);
        return script;
    }

    void write_faults(const std::string& rules) const {
        write_all(home_ + "/VBoxManage.faults", "open-files *\n" + rules);
    }

    void prepare() {
        if (system(("mkdir -p " + project_ + " " + home_ + " " + slot_).c_str()) != 0) return;
        std::string job = row_.job;
        // A row's own os_name, or a text that is no XML, replaces the base's.
        if (job.find("<os_name>") == std::string::npos) {
            job = BASE_JOB_HEAD + job + "\n</vbox_job>\n";
        } else if (job != "<os_name>") {
            job = "<vbox_job>\n  <memory_size_mb>256</memory_size_mb>\n  " + job + "\n</vbox_job>\n";
        }
        write_all(project_ + "/vbox_job.xml", job);
        write_all(project_ + "/vm_image.vdi", std::string("#guestscript\n") + row_.guest);
        if (row_.checkpoint_file) write_all(slot_ + "/vbox_checkpoint.txt", row_.checkpoint_file);
        if (row_.before == BEFORE::VM_RUNNING) {
            vbox("createvm --name " + vm_ + " --basefolder " + root_ + "/earlier --register");
            vbox("startvm " + vm_ + " --type headless");
        }
        // Only now: the calls above are the test's, not guestrun's.
        write_faults(row_.faults);
    }

    // Runs the task under the client until the client ends; the rules the
    // row adds late are written once guestrun's loop runs.
    void run_task(OUTCOME& o) {
        std::string command = "exec " + client + " --quiet --result-name " + RESULT_NAME + " --slot-dir " + slot_ +
                              " --project-dir " + project_ + " --file vm_image.vdi" +
                              (row_.with_job_file ? " --file vbox_job.xml" : "") + " --events " + events_ +
                              " --checkpoint-period 600 --timeout 120 " + row_.client + " -- " + program() + " " +
                              row_.app + " > " + root_ + "/client.out 2> " + root_ + "/client.err";
        pid_t pid = spawn_shell(command, env_);
        if (row_.late_faults) {
            o.loop_ran = log_shows("Checkpoint Interval is now", 60);
            write_faults(std::string(row_.faults) + row_.late_faults);
        }
        o.run.exit_code = wait_child(pid);
        o.run.out = read_all(root_ + "/client.out");
        o.run.err = read_all(root_ + "/client.err");
        o.run.events = lines_of(read_all(events_));
    }

    void observe(OUTCOME& o) {
        o.stderr_txt = read_all(slot_ + "/stderr.txt");
        o.finish_marker = exists(slot_ + "/quern_finish_called");
        o.temporary_marker = exists(slot_ + "/quern_temporary_exit");
        o.temporary_text = read_all(slot_ + "/quern_temporary_exit");
        o.image_kept = exists(slot_ + "/vm_image.vdi");
        o.checkpoint_after = checkpointed_elapsed();
        // Read before the queries below, which are the test's own.
        o.calls = lines_of(read_all(home_ + "/VBoxManage.fds"));
        write_faults("");
        o.vms = vbox("list vms");
        o.running_vms = vbox("list runningvms");
        o.registered = o.vms.find("\"" + vm_ + "\"") != std::string::npos;
        o.vm_running = o.running_vms.find("\"" + vm_ + "\"") != std::string::npos;
        o.left = processes_left(10, row_.left == LEFT::REGISTERED_AND_RUNNING);
        o.faultfs_log = read_all(root_ + "/faultfs.log");
        o.restarted = exists(root_ + "/slot_at_restart");
        o.slot_at_restart = read_all(root_ + "/slot_at_restart");
        o.registry_at_restart = read_all(root_ + "/registry_at_restart");
        std::string restart_checkpoint = read_all(root_ + "/checkpoint_at_restart");
        if (!restart_checkpoint.empty()) o.checkpoint_at_restart = atof(restart_checkpoint.c_str());
        o.steps = lines_of(read_all(slot_ + "/shared/steps.txt"));
        o.output_file = exists(slot_ + "/output");
    }

    // Whatever the row left: its VMs, then its processes, then its files.
    void clean_up() const {
        for (const std::string& name : vm_names(vbox("list runningvms"))) vbox("controlvm '" + name + "' poweroff");
        for (const std::string& p : processes_of(root_)) kill(atoi(p.c_str()), SIGKILL);
        if (system(("rm -rf " + root_).c_str()) != 0) fprintf(stderr, "could not remove %s\n", root_.c_str());
    }

    const ROW& row_;
    std::string root_, slot_, project_, home_, events_, vm_;
    std::vector<std::string> env_;
};

// Rows at most run at once: each spends most of its time waiting on
// guestrun's own periods (the online wait, the deadlines, the back-off of a
// locked session), with a guest that burns 5 % of a CPU.
const int ROWS_AT_ONCE = 16;

// The rows this run of the program selected, started side by side when the
// program starts; each row's test waits for its own.
class MATRIX : public ::testing::Environment {
public:
    void SetUp() override {
        keep_descriptors_to_self();
        char tmpl[] = "/tmp/quern_fault_matrix_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        const ::testing::TestSuite* suite = nullptr;
        ::testing::UnitTest* all = ::testing::UnitTest::GetInstance();
        for (int i = 0; i < all->total_test_suite_count(); i++) {
            if (std::string(all->GetTestSuite(i)->name()) == "Rows/FaultMatrix") suite = all->GetTestSuite(i);
        }
        for (const ROW& r : ROWS) {
            if (!suite || !selected(*suite, r.name)) continue;
            outcomes_[r.name] = std::async(std::launch::async, [this, &r] {
                take_a_place();
                OUTCOME o = ROW_RUN(r, root_ + "/" + r.name).run();
                leave_the_place();
                return o;
            });
        }
    }
    void TearDown() override {
        outcomes_.clear();
        if (!root_.empty() && system(("rm -rf " + root_).c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", root_.c_str());
    }

    // Waits for the row's task to end; nullptr when it was never started.
    const OUTCOME* outcome(const std::string& row) {
        auto it = outcomes_.find(row);
        if (it == outcomes_.end()) return nullptr;
        if (!done_.count(row)) done_[row] = it->second.get();
        return &done_[row];
    }

private:
    static bool selected(const ::testing::TestSuite& suite, const std::string& row) {
        for (int i = 0; i < suite.total_test_count(); i++) {
            const ::testing::TestInfo* t = suite.GetTestInfo(i);
            if (t->should_run() && std::string(t->name()) == "Row/" + row) return true;
        }
        return false;
    }
    void take_a_place() {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [this] { return running_ < ROWS_AT_ONCE; });
        running_++;
    }
    void leave_the_place() {
        std::lock_guard<std::mutex> lock(mutex_);
        running_--;
        free_.notify_one();
    }

    std::string root_;
    std::map<std::string, std::future<OUTCOME>> outcomes_;
    std::map<std::string, OUTCOME> done_;
    std::mutex mutex_;
    std::condition_variable free_;
    int running_ = 0;
};

MATRIX* const matrix = static_cast<MATRIX*>(::testing::AddGlobalTestEnvironment(new MATRIX));

// A row is shown by its name.
void PrintTo(const ROW& r, std::ostream* os) {
    *os << r.name;
}

// A host fault struck, and the task lost nothing by it: what the next
// start needed was still there, and the client heard of no checkpoint
// that the checkpoint file did not hold.
void expect_host_fault_lost_nothing(const ROW& r, const OUTCOME& o) {
    EXPECT_NE(o.faultfs_log.find(" FAILED "), std::string::npos) << "no call failed:\n" << o.faultfs_log;
    if (o.restarted && !r.ended_before_fault) {
        EXPECT_NE(o.slot_at_restart.find("vm_image.vdi"), std::string::npos) << o.slot_at_restart;
        EXPECT_NE(o.registry_at_restart.find("machine="), std::string::npos) << o.registry_at_restart;
    }
    double held = o.restarted ? o.checkpoint_at_restart : o.checkpoint_after;
    if (!r.checkpoint_file) return;
    for (const std::string& e : o.run.all("received", "\"channel\":\"app_status\"")) {
        if (field(e, "run") != "1") continue;
        EXPECT_LE(number(e, "checkpoint_cpu_time"), held + 0.001)
            << "reported a checkpoint the file does not hold: " << e << o.context();
    }
}

// The guest's steps 1..steps were each done, at most twice (a restart
// repeats what followed the snapshot it resumes from); the first step once
// when the last start resumed from a snapshot, not from the start.
void expect_every_step_done(const ROW& r, const OUTCOME& o) {
    std::map<int, int> done;
    for (const std::string& line : o.steps) done[atoi(line.c_str())]++;
    for (int step = 1; step <= r.steps; step++) {
        EXPECT_GE(done[step], 1) << "step " << step << " never done" << o.context();
        EXPECT_LE(done[step], 2) << "step " << step << " done " << done[step] << " times" << o.context();
    }
    if (r.resumed) {
        EXPECT_EQ(done[1], 1) << "the guest started again from its beginning" << o.context();
    }
}

class FaultMatrix : public ::testing::TestWithParam<ROW> {};

TEST_P(FaultMatrix, Row) {
    const ROW& r = GetParam();
    const OUTCOME* found = matrix->outcome(r.name);
    ASSERT_NE(found, nullptr) << "the row was not started";
    const OUTCOME& o = *found;
    ASSERT_GE(o.run.exit_code, 0) << "the client could not be run";
    EXPECT_TRUE(o.loop_ran) << "the loop never ran" << o.context();

    // How the task ended.
    std::vector<std::string> exits = o.run.all("app_exited");
    ASSERT_FALSE(exits.empty()) << o.context();
    if (r.killed) {
        EXPECT_EQ(field(exits.back(), "signal"), std::to_string(SIGKILL)) << exits.back() << o.context();
    } else {
        EXPECT_EQ(field(exits.back(), "exit_status"), std::to_string(r.exit_status)) << exits.back() << o.context();
    }
    EXPECT_EQ(o.finish_marker, r.finished) << o.context();
    if (r.temporary) {
        EXPECT_EQ(o.temporary_text, r.temporary) << o.context();
        // The task goes on later: nothing of the job may be deleted.
        EXPECT_TRUE(o.image_kept) << "the image is gone" << o.context();
    } else {
        EXPECT_FALSE(o.temporary_marker) << o.temporary_text;
    }
    EXPECT_NE(o.stderr_txt.find(r.log), std::string::npos) << r.log << o.context();
    if (r.answered_within > 0) {
        std::vector<std::string> actions = o.run.all("action");
        ASSERT_FALSE(actions.empty());
        EXPECT_LT(number(exits.back(), "t") - number(actions.back(), "t"), r.answered_within) << o.run.out;
    }

    // The checkpoint.
    double baseline = o.checkpoint_before > 0 ? o.checkpoint_before : 0;
    if (r.checkpoint == CHECKPOINT::ADVANCED) {
        EXPECT_GT(o.checkpoint_after, baseline);
    } else if (r.checkpoint == CHECKPOINT::KEPT) {
        EXPECT_LE(o.checkpoint_after, baseline);
    }

    // What is left: registered, running, inherited descriptors, processes.
    if (r.own_vbox_home) {
        EXPECT_EQ(o.registered, r.left != LEFT::NOTHING) << o.vms;
        EXPECT_EQ(o.vm_running, r.left == LEFT::REGISTERED_AND_RUNNING) << o.running_vms;
        EXPECT_FALSE(o.calls.empty());
        for (const std::string& call : o.calls) {
            EXPECT_EQ(call.back(), '\t') << "inherited: " << call;
        }
    }
    // No process of guestrun's is left; only a VM process that the row
    // leaves running.
    EXPECT_TRUE(o.left.empty()) << "left running: " << o.left.front();

    if (r.disk_full) expect_host_fault_lost_nothing(r, o);
    if (r.steps) expect_every_step_done(r, o);
    if (r.trickles >= 0) {
        std::vector<std::string> summary = o.run.all("summary");
        ASSERT_FALSE(summary.empty()) << o.context();
        EXPECT_EQ(field(summary.back(), "trickles"), std::to_string(r.trickles)) << summary.back();
    }
    if (r.output_file) {
        EXPECT_TRUE(o.output_file) << "no output file" << o.context();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<ROW>& info) { return std::string(info.param.name); });

}  // namespace
