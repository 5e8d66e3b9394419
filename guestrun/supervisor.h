// The job supervisor: from the start of the client runtime until the VM is
// online and handed its data, then the supervision loop that runs once a
// second until the job ends.
//
// main() calls these steps in order, one per stage of the start-up. A step
// that fails decides how the task ends (a TASK_ENDING, task_ending.h) and
// hands it to end_task(), the one way out; so does every step of the loop.
// Before any VM exists the start-up leaves through leave_temporarily() and
// finish_before_vm(), and a job whose time ran out before the start through
// main's return value. The loop never returns.
//
// Ownership: main() owns the SUPERVISOR record (supervisor_state.h) and the
// VM record for the life of the process; the steps only borrow them.
//
// Threads: main thread only. The loop reads the client's requests from
// `quern_status`, which the runtime's timer thread writes, and clears
// reread_init_data_file, the one flag the supervisor writes.

#ifndef GUESTRUN_SUPERVISOR_H
#define GUESTRUN_SUPERVISOR_H

#include <string>

#include "guestrun/supervisor_state.h"
#include "guestrun/task_ending.h"
#include "guestrun/task_state.h"
#include "guestrun/vbox_vm.h"
#include "lib/exit_status.h"
#include "runtime/app_init_data.h"

// ---- Start-up, in the order main() calls them ---------------------------
// (The command line comes first: command_line.h.)

// Starts the client runtime with the supervisor's options and copies the
// task description. A runtime that cannot start ends the process. A
// standalone run (no client) takes SIGINT, SIGTERM and SIGHUP as a quit:
// the VM is powered off and kept, and the run exits temporarily.
void start_client_runtime(SUPERVISOR& sv);

// The first log line, the checkpoint offset and the trickle-up notice.
void announce_start(SUPERVISOR& sv);

// Hypervisor detection, configuration and version checks, readiness.
void check_environment(SUPERVISOR& sv, VBOX_VM& vm);

// Reads the job description, prepares the shared directory, names the VM
// and its media, sets the CPU count.
void load_job(SUPERVISOR& sv, VBOX_VM& vm);

// Reads the task's record in the slot (task_state.h). A task whose job had
// ended before the last run was stopped is not started again: its recorded
// ending is carried out once more (end_task), which does what it left
// undone (the clean-up, the "output" file) and finishes with the status
// decided then. Otherwise the record stays for start_vm().
void recall_task(SUPERVISOR& sv, VBOX_VM& vm);

// Restores elapsed and CPU time and the host ports from the checkpoint
// file. False when the job's duration was already used up: main() then
// returns EXIT_JOB_DURATION_USED without a finish marker.
bool restore_checkpoint(SUPERVISOR& sv, VBOX_VM& vm);

// Finds the VM (removing one whose creation an earlier run did not finish)
// or creates it, with the creation recorded around it; chooses what to
// resume from, the VM's current snapshot when it has one (with the times of
// a snapshot taken after the checkpoint file was last written); starts it.
// A failure is classified and leaves the process; VirtualBox not answering
// what it holds of the VM is a temporary exit.
void start_vm(SUPERVISOR& sv, VBOX_VM& vm);

// What a VM found in the slot resumes from: its current snapshot, the newest
// it has, whatever the checkpoint file says (`restore`); nothing, and the
// guest starts afresh, when it has none. A snapshot that the task's record
// names with later times than the checkpoint file's was taken after the
// file was last written: elapsed and CPU time are taken from the record, so
// that no work is done twice. 0; VM_STATE_UNANSWERED when the snapshots
// could not be listed.
int choose_resume_point(SUPERVISOR& sv, VBOX_VM& vm, bool& restore);

// Reports the VM's process id, waits up to 300 s for the VM to come online
// and lowers its priority; a VM that neither comes online nor is seen off by
// then leaves the process. One seen off returns at once, for the loop to
// end the task as its state says.
void wait_until_online(SUPERVISOR& sv, VBOX_VM& vm);

// Floppy contents, web graphics and remote desktop announcements, the first
// checkpoint file, and the request to apply the client's preferences.
void hand_off_to_guest(SUPERVISOR& sv, VBOX_VM& vm);

// The supervision loop; never returns.
[[noreturn]] void supervise(SUPERVISOR& sv, VBOX_VM& vm);

// One iteration of the loop: every exit of the task happens in here.
void supervise_iteration(SUPERVISOR& sv, VBOX_VM& vm);

// ---- Pieces with their own rules ----------------------------------------

// Step values the start-up derives, exposed for their edge cases.

// "quern_" + "standalone", or "quern_" + 16 hex digits of the MD5 of the
// result name; the description; and the media file names.
void name_vm_and_media(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage);

// Virtual CPUs as decimal text: when either value exceeds 1, the ceiling of
// nthreads if it is not 0, else of ncpus; otherwise "1".
std::string vm_cpu_count_text(double ncpus, double nthreads);

// The checkpoint offset, 0..599 s, drawn from the C library generator
// seeded with `seed`.
int checkpoint_offset_from_seed(unsigned seed);

// True when the VirtualBox version text is one the supervisor refuses.
bool is_incompatible_vbox_version(const std::string& version);

// How a failed start of the VM (the result of VBOX_VM::run, not 0) ends the
// task, testing the table's conditions in order; the log tests read
// vm.vm_log. `unexplained`, when given, tells whether it was the last row:
// nothing in the log tells why the start failed.
TASK_ENDING classify_start_failure(VBOX_VM& vm, int rc, bool* unexplained = nullptr);

// The supervisor's own snapshot interval has passed.
bool checkpoint_interval_passed(double elapsed, double minimum_interval, double last_mark, double offset);

// Pacing of the loop: the sleep that fills the second after an iteration's
// `work` seconds (measured on the monotonic clock). Work below 0 or above 60 s
// (a clock that jumped, a host that slept) counts as none: a full second is
// slept.
double iteration_sleep(double work);

// Elapsed seconds an iteration earns from the `total` seconds it took, work
// and sleep, measured on the monotonic clock from its start to the end of
// its sleep: the time it really took, so that a credited second is a second
// even when the sleep ends early; but only 1 s for an iteration of more
// than 60 s, wherever the time went (a host or a whole task frozen, in the
// work or in the sleep), so that time the guest did not run never counts
// towards the job's duration.
double iteration_credit(double total);

#endif
