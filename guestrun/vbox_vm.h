// VBOX_VM: everything the supervisor knows about the one virtual machine of
// the task, and every operation on VirtualBox.
//
// VirtualBox is reached only by running its management tool "VBoxManage" as a
// child process through vbm_popen(), which prefixes the command, merges the
// tool's standard error into its output, reads VirtualBox's result code out
// of its error lines when its exit status says it failed (a failure without
// a code is a refusal), retries
// transient failures, bounds a hung child and keeps the trace files
// "vbox_trace.txt" and "vbox_replay.txt" in the slot directory. Command lines are built with shell_command()
// (shell_command.h) so that names and paths reach the tool as literal arguments.
//
// This header and the sources below are the library guestrun_vbox, VM
// control. It links the client runtime and nothing of the supervisor
// (guestrun_core): the supervisor calls VM control, never the other way.
//   vbox_vm_record.cpp    the record: construction, slot directory, job machine
//   vbox_vm_version.cpp   initialize() (VirtualBox's home and version), version tests
//   vbox_vm_calls.cpp     vbm_popen(), vbm_popen_raw(), result codes, trace files
//   vbox_runner.cpp       the child-process runner and its retry pause (vbox_runner.h)
//   vbox_vm_create.cpp    create_vm()
//   vbox_vm_register.cpp  registration, deregistration, snapshot clean-up, run()
//   vbox_vm_run.cpp       polling and run control, snapshots, priorities
//   vbox_vm_logs.cpp      VirtualBox log copies, guest log echo, failure tests
//   vbox_vm_controls.cpp  network, CPU and bandwidth controls, floppy channel
//   shell_command.cpp     escaping of values in command lines (shell_command.h)
//   vbox_output.cpp       lines and values of the tool's answers (vbox_output.h)
//   vm_state.cpp          the machine states and the flags they give (vm_state.h)
//   guestrun_log.cpp      the log and its prefix (guestrun_log.h)
//
// The floppy channel is a library of its own (lib/floppyio.h), linked here.
//
// Ownership: main() owns exactly one VBOX_VM for the life of the process; the
// record owns its `floppy` channel and deletes it on destruction. The record
// cannot be copied.
//
// Results: an int result is 0 or a code, one of the ERR_ codes
// (lib/error_numbers.h) or a VirtualBox result code as the runner read it
// from the tool's output or exit status (negative when printed; the VBM_
// codes below); run() and locate_vm() add
// VM_STATE_UNANSWERED, create_snapshot() VM_NOT_PAUSED. A command that fails with logging on has been
// logged by the runner already. No operation throws and none ends the
// process: every exit is the supervisor's (supervisor.h, handoffs.h).
//
// Threads: main thread only. Every command blocks the caller until the child
// ends, its deadline passes (VBM_..._TIMEOUT) or the supervisor abandons it
// (vbm_abandon_calls), plus the runner's retry waits.

#ifndef GUESTRUN_VBOX_VM_H
#define GUESTRUN_VBOX_VM_H

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "guestrun/vbox_runner.h"
#include "guestrun/vm_state.h"
#include "lib/error_numbers.h"
#include "lib/process_handle.h"

class FloppyIO;

// One host-to-guest TCP forward. `is_remote` makes the forward listen on all
// host addresses instead of the loopback address only.
struct PORT_FORWARD {
    int host_port = 0;
    int guest_port = 0;
    bool is_remote = false;
};

// Indexes into VBOX_VM::last_guest_log_time, a guest log time stamp
// hours:minutes:seconds.fraction, compared field by field in this order.
enum {
    GUEST_LOG_HOURS = 0,
    GUEST_LOG_MINUTES = 1,
    GUEST_LOG_SECONDS = 2,
    GUEST_LOG_FRACTION = 3,
    GUEST_LOG_TIME_FIELDS = 4
};

// VirtualBox result codes the runner and the failure tests know by value.
// They are 32-bit codes carried in a signed int (they print negative).
// Session locked by another process: the one code counted as recoverable.
const int VBM_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
// The VirtualBox service cannot be reached.
const int VBM_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
// The tool printed "RPC_S_SERVER_UNAVAILABLE": the service crashed.
const int VBM_RPC_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// The runner's code for a tool that ended with a failing exit status and no
// VirtualBox result code: it refused the words it was given (a usage error,
// a controller or file name it does not know) or could not be run at all.
// Such an answer does not change on another attempt; the command could not
// be carried out.
const int VBM_COMMAND_REFUSED = ERR_EXEC;

// The answer when VirtualBox did not say what it holds of the job's
// machine: its registration query gave neither "not found" nor the
// machine's description (it failed, hung or was locked). A code outside the
// error table that the start-up turns into a temporary exit: going on "as if
// registered" would end the task for good on the first command that finds
// the machine missing.
const int VM_STATE_UNANSWERED = -1000;

// create_snapshot()'s answer when the machine could not be paused: no
// snapshot was taken and the checkpoint is skipped, the machine left as it
// runs. A code outside the error table, like VM_STATE_UNANSWERED.
const int VM_NOT_PAUSED = -1001;

// Deadlines of the runner's calls by kind of call, in seconds, each one
// bounding one attempt (a call that hits it is ended, logged and not tried
// again). Long enough for the slow disk of a volunteer's machine and a VM of
// 32 GiB of memory and tens of GiB of disk; a call that takes longer is
// taken for hung. The runner itself also accepts 0, no limit.
//
// Queries and settings changes: VirtualBox answers them within seconds.
const unsigned VBM_DEFAULT_TIMEOUT = 45;
// startvm returns once the VM process has powered the machine up, from a
// saved state (a restored snapshot) after reading its whole memory back:
// 32 GiB at 100 MB/s is about 330 s.
const unsigned VBM_START_TIMEOUT = 600;
// snapshot take writes the paused machine's memory out: 32 GiB at the
// 20 MB/s of a disk busy with other work is about 1,640 s.
const unsigned VBM_SNAPSHOT_TAKE_TIMEOUT = 1800;
// snapshot delete merges the snapshot's differencing image, as large as all
// the guest wrote since, into its parent: tens of GiB read and written.
const unsigned VBM_SNAPSHOT_DELETE_TIMEOUT = 3600;
// snapshot restorecurrent of a stopped machine discards its current state:
// its differencing images are deleted and made anew, the saved state is
// attached; seconds, more when large images go on a slow disk.
const unsigned VBM_SNAPSHOT_RESTORE_TIMEOUT = 600;

// Trace files written by the runner into the slot directory.
const char* const VBOX_TRACE_FILENAME = "vbox_trace.txt";
const char* const VBOX_REPLAY_FILENAME = "vbox_replay.txt";

// The supervisor's say while a call runs, since VM control knows nothing of
// the client: null (the default), or a function that the runner asks about
// four times a second while it waits for a child or between attempts (the
// tool's calls hand it to the runner as its abandon hook, vbox_runner.h), and
// that VM operations ask in their own waits (start(), poweroff()). True
// ends the call at once with VBM_CALL_ABANDONED, the child's group ended.
// Main thread only, like the runner.
extern bool (*vbm_abandon_calls)();

// True when vbm_abandon_calls is set and says so.
bool vbm_calls_abandoned();

class VBOX_VM {
public:
    // Every field at the default given below.
    VBOX_VM();
    // Deletes `floppy`; VirtualBox's machine and the files are left as they
    // are (cleanup() removes them).
    ~VBOX_VM();
    VBOX_VM(const VBOX_VM&) = delete;
    VBOX_VM& operator=(const VBOX_VM&) = delete;

    // ---- Fields, with the values of a record before any job description
    // or command line was read.
    std::string vbox_user_home;  // VirtualBox per-user home (initialize)
    std::string vbox_version;    // version line of the tool (initialize)
    FloppyIO* floppy = nullptr;  // owned; created by create_vm
    std::string vm_log;          // latest tail of the machine log
    int last_guest_log_time[GUEST_LOG_TIME_FIELDS] = {0, 0, 0, 0};
    std::string job_vm_name;  // name the task's VM is created under
    std::string vm_description;
    std::string vm_name;         // name used in every command
    std::string vm_cpu_count;    // decimal text
    std::string memory_size_mb;  // megabytes, as text
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double current_cpu_time = 0;  // seconds; never decreases
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    // The machine state of the last poll() that got an answer, from which
    // the five flags above are derived (vm_state.h); UNKNOWN before the
    // first. Like the flags it keeps its value when a poll gets no answer;
    // pause() and resume() change only `suspended`.
    VM_STATE vm_state = VM_STATE::UNKNOWN;
    bool enable_cern_dataformat = false;
    bool register_only = false;
    int rd_host_port = 0;
    bool headless = true;
    std::string os_name;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    bool enable_isocontextualization = false;
    bool enable_cache_disk = false;
    bool enable_network = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    double job_duration = 0;  // seconds; 0 means no fixed duration
    std::string fraction_done_filename;
    int pf_guest_port = 0;
    int pf_host_port = 0;
    std::vector<PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval = 600;  // seconds
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    int vm_pid = 0;  // VM front-end process; 0 until found
    // That process itself, held from when get_vm_process_id learns its id
    // (taken as it is on first use for an id set otherwise): its end and
    // the kill go through it, never through the bare number, which the
    // system gives to the next process once the VM's is gone.
    PROCESS_HANDLE vm_process;
    // The answer of the last start command that failed: VirtualBox gives
    // some reasons (VERR_SVM_DISABLED) only there, not in the machine log.
    std::string start_failure_output;
    // Whether launch() got as far as the start command: a start that failed
    // before it (a refused restore, say) cannot be a VM process's death.
    bool start_command_ran = false;
    // The last command of the runner was ended at its deadline: VirtualBox
    // did not answer in time, which says nothing about the job (a start
    // that gave up waiting for the VM's process id is another ERR_TIMEOUT).
    bool last_call_hit_deadline = false;

    // ---- Hypervisor detection (vbox_vm_version.cpp)

    // Finds VirtualBox's per-user home: VBOX_USER_HOME, else $HOME/.VirtualBox;
    // for a sandboxed client, or without HOME, the folder "virtualbox" beside
    // the project folder, created if missing and exported as VBOX_USER_HOME
    // for every later child (a failure of either is logged and passed over).
    // Then asks the tool for its version ("version check", logged, retried).
    // Returns 0 or the runner's code; in either case vbox_version holds the
    // last line of the output that begins with three dot-separated numbers
    // (a warning about the kernel module may come before it), or, without
    // one, the whole output without its line breaks.
    int initialize();

    // ---- The record (vbox_vm_record.cpp)

    // Sets `dir` to the working directory, which is the slot directory.
    // False, with `dir` empty, when it cannot be read.
    bool get_slot_directory(std::string& dir);

    // ---- Hypervisor detection, continued (vbox_vm_version.cpp)

    // True if vbox_version is strictly newer (older) than
    // major.minor.release, compared field by field; both are false when the
    // version text does not start with three numbers.
    bool is_virtualbox_version_newer(int major, int minor, int release);
    bool is_virtualbox_version_older(int major, int minor, int release);

    // ---- Calls of the tool (vbox_vm_calls.cpp, on the runner of
    // vbox_runner.h)

    // The one way to run the tool. Runs "VBoxManage -q " + `command`;
    // `command` is rewritten to that full line, which callers may log.
    // Attempts: one, plus up to five more. A session locked by another
    // process (VBM_SESSION_LOCKED) and an unreachable service
    // (VBM_SERVICE_UNREACHABLE) are always tried again, after waits of 1, 2,
    // 4, 8 and 16 s; any other failure but VBM_COMMAND_REFUSED, ERR_TIMEOUT
    // and VBM_CALL_ABANDONED only with `retry_failures`, after 1 s each.
    // Each attempt is bounded by `timeout` seconds (0: no limit; callers
    // pass the VBM_..._TIMEOUT of their kind of call) and by
    // vbm_abandon_calls, which also cuts the waits between attempts short;
    // with `log_trace` each leaves a replay and a trace record. Returns 0 or
    // the last attempt's code as vbm_popen_raw() gives it. `output` holds
    // the last attempt's output; on a final failure with `log_error`, notes
    // on the two retried codes are appended to it and the failure is logged
    // once through log_vbm_failure(), naming `item` (an abandoned call is no
    // failure and is not). Callers for whom a failing answer has a meaning of its own (no
    // snapshots, an unknown machine) read `output` before the code.
    int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error, bool retry_failures,
                  unsigned timeout, bool log_trace);

    // One execution of the shell line `command`, one simple command that
    // takes the shell's place (exec), with standard error merged into
    // `output` (cleared first) and its exit status in `exit_status` (128 + N
    // after signal N; 0 when the child did not end by itself); no retries, no
    // trace. A child that outlives `timeout` seconds (0: no limit), or whose
    // call vbm_abandon_calls abandons, is ended with its whole process group
    // and reaped; no child outlives the call, nor guestrun.
    // Returns, in this order of precedence: ERR_FOPEN when no child could be
    // started, ERR_TIMEOUT, VBM_CALL_ABANDONED; 0 for exit status 0, whatever
    // the output says; then VBM_RPC_SERVER_UNAVAILABLE when one of the
    // tool's own error lines (beginning "VBoxManage: error:" or
    // "VBoxManage.exe: error:") says the service crashed; else the
    // VirtualBox result code the first of those lines names as "code NAME
    // (0x" with exactly eight hexadecimal digits and ")" (the Details line,
    // and never a VM process's "exit code N (0x...)"); else
    // VBM_COMMAND_REFUSED. Text outside the error lines, which can be the
    // guest's, is never read for a result. Only
    // ERR_FOPEN, ERR_TIMEOUT (with the deadline and the command line) and
    // VBM_CALL_ABANDONED are logged.
    int vbm_popen_raw(const std::string& command, std::string& output, unsigned timeout, int& exit_status);

    // The runner's log line of a command that failed for good: "Error in
    // <item> for VM: <code>", the full command line and the output.
    static void log_vbm_failure(const char* item, int retval, const std::string& command, const std::string& output);

    // Appends one record to the replay file, then one to the trace file. A
    // file that cannot be opened is skipped without a word.
    void vbm_trace(const std::string& command, const std::string& output, int retval);
    // Appends the command line to the replay file, or nothing as above.
    void vbm_replay(const std::string& command);

    // No VirtualBox service needs launching on this platform: does nothing
    // and returns ERR_EXEC.
    static int launch_vboxsvc();

    // ---- Creation (vbox_vm_create.cpp)

    // Creates and registers the machine job_vm_name in the slot directory
    // and configures it from the job fields: processors, memory, devices,
    // acceleration, controllers, media, bandwidth group, floppy channel,
    // network and port forwards (one NAT rule for each, in the order of
    // port_forwards, named "guestrun", "guestrun_2", "guestrun_3", ...),
    // remote desktop, shared folder. Sets vm_name to job_vm_name first; may
    // set pf_host_port, rd_host_port and network_suspended, appends the
    // pf_guest_port forward to port_forwards and creates `floppy`. Returns 0
    // with the machine registered, not running; otherwise at once with the
    // first failing command's code (VBM_COMMAND_REFUSED for one VirtualBox
    // refused without a result code), ERR_INVALID_PARAM for a 64-bit guest
    // that cannot have acceleration, ERR_FWRITE when the floppy channel is
    // not ready, or quern_get_port's code. Nothing is undone on failure: the
    // machine stays registered as far as it got, the channel stays in
    // `floppy`; removing it is the caller's business (cleanup()).
    int create_vm();

    // ---- Registration and clean-up (vbox_vm_register.cpp)

    // Registers the machine configuration file found in the slot under
    // job_vm_name; sets vm_name to job_vm_name. The runner's result.
    int register_vm();

    // Takes the machine vm_name out of VirtualBox, best effort: all its
    // snapshots, its bandwidth group, its controllers, the machine itself,
    // then its media, whose files are deleted too with `delete_media`. Every
    // command is issued, quietly, whatever the one before gave. First one
    // query asks where the machine's settings file is: a machine whose file
    // lies outside the slot directory (links resolved), or of which
    // VirtualBox does not say, is another's and is left, logged, with
    // nothing issued. Always 0.
    int deregister_vm(bool delete_media);

    // For a disk image VirtualBox still knows although the job's machine is
    // not registered. When a foreign machine holds the image, that machine
    // is removed with its media files kept (by deregister_vm(), so only if
    // its settings file lies in the slot: a stale one of ours), and vm_name
    // is left naming it (run() sets it back). Otherwise the job's media are closed, files
    // kept, results ignored. 0, or the runner's code of the disk query.
    int deregister_stale_vm();

    // Deletes the snapshots of vm_name, children before their parents:
    // every one but the current one, or all of them with `delete_active`.
    // Logging is on only for the routine clean-up (not `delete_active`).
    // 0, or the first failing command's code; the snapshots listed before
    // that one are left. A listing that says the machine has no snapshots
    // is 0 whatever its exit status.
    int cleanup_snapshots(bool delete_active);

    // Asks VirtualBox about job_vm_name. 0 when registered; ERR_NOT_FOUND
    // when not; ERR_TIMEOUT when the query did not answer in time; any other
    // answer is logged with the command and output and its code returned
    // (ERR_BAD_FORMAT for a successful query without the machine's name
    // line, which describes no machine of ours).
    int is_registered();

    // VirtualBox knows the disk image image_filename in the slot.
    bool is_hdd_registered();

    // The slot holds the machine configuration file
    // job_vm_name/job_vm_name.vbox.
    bool is_vm_machine_configuration_available();

    // Sorts out what an earlier run left and starts the machine, in one
    // call: locate_vm(), create_vm() when nothing usable was found, then
    // launch(do_restore_snapshot). The first failure is returned, from
    // whichever step gave it. The supervisor takes the same steps one by one,
    // because it records the creation in the slot before it begins and
    // chooses what to restore once the machine is there (supervisor.h).
    int run(bool do_restore_snapshot);

    // The first half of run(): finds the job's machine. `found` is true
    // when it is registered, or was registered again from the settings file
    // in the slot (register_vm()). Otherwise `found` is false and the
    // caller creates it: a stale registration of the disk image has then
    // been removed (deregister_stale_vm()). 0; VM_STATE_UNANSWERED when the
    // registration query did not answer; register_vm()'s or
    // deregister_stale_vm()'s code. vm_name is job_vm_name afterwards.
    int locate_vm(bool& found);

    // Removes a machine whose creation did not finish (an earlier run was
    // stopped in create_vm(); only the caller can know that), so that it can
    // be built again: deregister_vm(false) when it is registered (the media
    // files stay, they are the job's; another slot's machine of the name is
    // left), then its settings file in the slot,
    // which would stop createvm and could be registered again half-built.
    // 0, or VM_STATE_UNANSWERED when the registration query did not answer
    // (nothing is removed then).
    int remove_unfinished_vm();

    // The second half of run(): starts the machine that locate_vm() or
    // create_vm() left registered. Powers off a machine left running,
    // restores the current snapshot with `do_restore_snapshot`, starts it.
    // start()'s result; ERR_FOPEN with register_only, before the machine is
    // touched; ERR_NOT_EXITED when a machine found running could not be
    // powered off; restore_snapshot()'s code. A failure leaves the machine
    // as far as it got; the caller decides whether to cleanup().
    // start_command_ran tells whether the start command was reached.
    int launch(bool do_restore_snapshot);

    // The name of the current snapshot of vm_name (the one a restore goes
    // back to, marked "*" in the listing), empty when it has none. 0, or the
    // listing's code (logged) when VirtualBox did not list the snapshots.
    int current_snapshot(std::string& name);

    // One query: the machine vm_name is the slot's (its settings file lies
    // beneath the slot directory, links resolved), or VirtualBox knows no
    // such machine (the slot's media may still be known). False, logged,
    // for another's machine or when VirtualBox did not say: such a machine
    // is neither powered off nor removed. deregister_vm() and cleanup() ask
    // it themselves.
    bool may_remove_vm();

    // The end of a job: poweroff(), deregister_vm(true), then 5 s for
    // VirtualBox to let go of the files; a machine deregister_vm() would
    // leave is not powered off either. Results are ignored.
    void cleanup();

    // ---- Run control and polling (vbox_vm_run.cpp)

    // One state query of vm_name, the one command that is never traced. On
    // an answer vm_state is set from the machine state and the flags online,
    // saving, restoring, suspended and crashed from it (vm_state.h); without
    // one they all keep their values.
    // True when VirtualBox answered with the state.
    // With `log_state`, a state that is not a running one and every change
    // against the last state reported (process-wide, first "poweroff") are
    // logged. A known vm_pid that no longer exists is logged. Always, answer
    // or not: vm_log is refreshed with the tail of the machine log and new
    // guest log lines are echoed.
    bool poll(bool log_state);

    // Starts vm_name (headless unless `headless` is off; within
    // VBM_START_TIMEOUT), then reads the machine log once a second, 46 times
    // at most, for the VM process id. 0 with vm_pid set; the runner's code
    // when the start command failed, its answer kept in
    // start_failure_output; ERR_TIMEOUT when no process id appeared (the
    // machine may be running, vm_pid unknown); VBM_CALL_ABANDONED when
    // vbm_abandon_calls ended the wait for it.
    int start();

    // Save state (stop) or power off (poweroff) vm_name. A machine that is
    // neither online nor crashed with its process vm_pid still there (guru
    // meditation) gets no command: 0. Otherwise, after an accepted command,
    // polls once a second for up to 300 s (less when vbm_abandon_calls says
    // so) until it is neither online, nor saving, nor crashed with its
    // process. A refused command is followed by one poll: a machine already
    // down (the guest powered it off meanwhile) is a successful stop. A
    // machine still online or crashed with its process then has its
    // process killed. 0, or
    // kill_program()'s code when the kill failed. The flags are those of the
    // last poll: a killed machine still reads online until the next one.
    int stop();
    int poweroff();

    // Puts the process priority back to normal, then pauses vm_name; on
    // success `suspended` is set. The runner's result; after a failure the
    // machine runs on at normal priority.
    int pause();

    // Lowers the process priority, then resumes vm_name; on success
    // `suspended` is cleared. The runner's result.
    int resume();

    // Reads the whole machine log for the VM process id. 0 with vm_pid set
    // (a positive int); ERR_NOT_FOUND with vm_pid unchanged. The process is
    // held in vm_process when it started about when the log says its program
    // started; one that started at another time took the id of a VM process
    // that is gone, and vm_process then reads as ended. A log without that
    // time has its id taken as it is.
    int get_vm_process_id();

    // True when the VM process (vm_pid) has ended or is not known, a zombie
    // counting as ended; a process that took its id over is never taken for
    // it.
    bool vm_process_ended();

    // The wait status of vm_pid if it is a child of ours that has ended,
    // else 0, in `exit_status`; asks without waiting. Always 0.
    int get_vm_exit_code(unsigned long& exit_status);

    // Nice value 10 (lower) or 0 (reset) for vm_pid, logged; nothing
    // without a vm_pid. The system call's result is not looked at.
    void lower_vm_process_priority();
    void reset_vm_process_priority();

    // The name create_snapshot() gives the snapshot of `elapsed_seconds`:
    // "quern_" and the whole seconds.
    static std::string snapshot_name(double elapsed_seconds);

    // A checkpoint: pauses the machine, takes the snapshot
    // snapshot_name(elapsed_seconds) (within VBM_SNAPSHOT_TAKE_TIMEOUT),
    // resumes, polls and deletes the older snapshots (each within
    // VBM_SNAPSHOT_DELETE_TIMEOUT). A snapshot is taken only of a machine
    // that the pause left paused: after a failed pause nothing is taken,
    // a machine that a poll then shows paused is resumed, and the result is
    // VM_NOT_PAUSED (the machine may be powering itself off; this
    // checkpoint is skipped). Otherwise 0; the snapshot command's code, with
    // the machine left paused; or cleanup_snapshots()'s code, with the
    // machine running and the new snapshot taken.
    int create_snapshot(double elapsed_seconds);

    // Restores the current snapshot of vm_name (within
    // VBM_SNAPSHOT_RESTORE_TIMEOUT, not retried). The runner's result.
    int restore_snapshot();

    // ---- Logs and failure classification (vbox_vm_logs.cpp)

    // Each mirrors VirtualBox's file into the slot when it exists and has
    // changed ({job_vm_name}/Logs/VBox.log to VBox.log; VBoxSVC.log of
    // vbox_user_home to VBoxSVC.log; a missing source is logged as stale),
    // then reads the copy into `log_text`: its last 8 KiB with `tail_only`,
    // less the first line when that is likely cut. 0; ERR_NOT_FOUND, logged,
    // with `log_text` unchanged when there is no copy.
    int get_vm_log(std::string& log_text, bool tail_only);
    int get_system_log(std::string& log_text, bool tail_only);
    // The same for the runner's trace file, which is read in place; no
    // message when it is missing.
    int get_trace_log(std::string& log_text, bool tail_only);

    // Echoes the whole "Guest Log:" lines of vm_log whose time stamp is
    // later than last_guest_log_time, advancing it: each guest line is
    // echoed once in the life of the process. A line without a full time
    // stamp is never echoed; text after the last newline waits for a later
    // read.
    void dump_vmguestlog_entries();

    // Writes the tails of the service, machine and trace logs (with
    // `include_logs`) and a non-zero wait status of vm_pid to standard
    // error, without a prefix. Missing logs print empty.
    void dump_hypervisor_logs(bool include_logs);

    // Status reports of the hypervisor: none on this platform.
    void dump_hypervisor_status_reports();

    // One "list hostinfo" query. True when it succeeded and its answer is
    // not empty, has the host's processor count and reports no missing
    // kernel driver. Each of the three tests that fails is logged and sets
    // `reason_text` to its reason, the last one winning; a failed query
    // whose output passes them all gives false with `reason_text` untouched
    // (the runner has logged it).
    bool is_system_ready(std::string& reason_text);

    // Search for the error names of each failure in vm_log, as last
    // refreshed (a caller may add the answer of a failed start to it), and
    // in the current run's machine log back to its start (at most its last
    // 4 MiB, read only here and again only when the log changed).
    bool is_logged_failure_vm_extensions_disabled();
    bool is_logged_failure_vm_extensions_in_use();
    bool is_logged_failure_vm_extensions_not_supported();
    bool is_logged_failure_host_out_of_memory();
    bool is_logged_failure_guest_job_out_of_memory();

    // True, and the reason logged, when the current run's machine log says
    // the remote desktop server could not be loaded ("VRDE: VirtualBox
    // Remote Desktop Extension is not available."): its address must not be
    // announced. Reads the log as the failure tests do.
    bool remote_desktop_unavailable();

    // True exactly for VBM_SESSION_LOCKED: another VirtualBox client held
    // the session, which may pass.
    bool is_virtualbox_error_recoverable(int result_code);

    // ---- Network, CPU and bandwidth controls, floppy (vbox_vm_controls.cpp)

    // Connects or disconnects the network cable of vm_name: through the
    // running machine's session ("controlvm ... setlinkstate1") when it is
    // `online`, in its settings ("modifyvm ... --cableconnected1") when it
    // is not. network_suspended becomes !cable_connected only when
    // VirtualBox accepted the change. The runner's result.
    int set_network_access(bool cable_connected);

    // The extension pack with the remote desktop is installed: "list
    // extpacks" names "Oracle VM VirtualBox Extension Pack" (up to 7.0) or
    // "Oracle VirtualBox Extension Pack" (7.1 on) with "VRDE Module:
    // VBoxVRDP" in that pack's lines; from 7.2.6 on, which moved the server
    // into VirtualBox itself, also with that line empty. A failed query
    // counts as not.
    bool is_extpack_installed();

    // Byte totals over all network devices of vm_name. The runner's result;
    // `total_bytes` is set only on success (0 when no counter is found).
    int get_vm_network_bytes_sent(double& total_bytes);
    int get_vm_network_bytes_received(double& total_bytes);

    // CPU seconds of the process tree of vm_pid, kept in current_cpu_time,
    // which never decreases (processes of the tree come and go). Without a
    // vm_pid, current_cpu_time as it is.
    double get_vm_cpu_time();

    // CPU cap of vm_name in percent, logged. The runner's result.
    int set_cpu_usage(int percent);

    // Bandwidth limit of vm_name in `kilobytes` per second, logged; 0
    // restores the default limit of 1024G. VirtualBox 4.2.0 or older (or a
    // version that cannot be read) has no bandwidth group: the network
    // card's speed is set instead, which only a machine that is not
    // `online` accepts; for an online one nothing is issued and the refusal
    // is logged: ERR_NOT_IMPLEMENTED. Otherwise the runner's result.
    int set_network_usage(int kilobytes);

    // Hand a text to the floppy channel or take the guest's text from it
    // (after a failed read, the text of the last good one). 0, or 1 when
    // there is no channel (enable_floppyio off or none created). The
    // channel's own failures stay in its error fields.
    int write_floppy(const std::string& floppy_text);
    int read_floppy(std::string& floppy_text);

private:
    // Whose machine vm_name is, by where VirtualBox keeps its settings file
    // (the CfgFile of "showvminfo --machinereadable"), compared, links
    // resolved, with the slot directory.
    enum class VM_OWNER {
        SLOT,            // beneath the slot: the task's own
        FOREIGN,         // elsewhere: another slot's or the user's (logged)
        NOT_REGISTERED,  // VirtualBox knows no such machine
        UNKNOWN,         // the query failed or named no file (logged)
    };
    VM_OWNER vm_owner();
    // deregister_vm()'s removal, with the owner already checked.
    void remove_vm(bool delete_media);

    // One of `texts` is in vm_log or in the current run's machine log
    // (vbox_vm_logs.cpp), on a line that is not the guest's own ("Guest
    // Log:"): the guest cannot make its task read as a host's failure.
    bool is_logged_failure(std::initializer_list<const char*> texts);

    // Points vm_name at the job's machine before create_vm() or
    // register_vm() works on it, and logs "<action> VM. (<name>, slot#<n>) "
    // with the task's slot number (vbox_vm_record.cpp).
    void select_job_machine(const char* action);

    // The machine's snapshot listing in `output` (vbox_vm_register.cpp):
    // empty, and 0, for a machine without snapshots, which VirtualBox
    // answers with a failing exit status. Otherwise the command's code, the
    // failure logged with `log_error`.
    int list_snapshots(std::string& output, bool log_error);
};

#endif
