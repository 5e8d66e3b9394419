// The task's life in the slot, recorded so that a supervisor killed at any
// moment (power loss, the out-of-memory killer, a reboot) is followed by one
// that knows where the task stood and carries on from there.
//
// States, in the order a task passes them:
//     FRESH     nothing recorded: a new task, or a slot of a supervisor that
//               kept no record (its VM, if any, is taken as complete)
//     CREATING  create_vm() has begun: a half-built VM may be registered
//     CREATED   the VM is complete; no snapshot has been taken yet
//     RUNNING   the VM has run and a snapshot is being taken or was taken:
//               the record holds its name and the times it holds
//     ENDED     the job ended with a decided status: the clean-up that
//               follows may be under way, the guest is never run again
// Each state is written durably (write_file_durably) before the step it
// protects: CREATING before createvm, RUNNING before each snapshot take,
// ENDED before the clean-up. CREATED and RUNNING also count how often the
// VM's process died since the last snapshot, so that a guest that keeps
// crashing its VM is not restarted for ever. The transitions allowed are
// one table (task_transition_allowed); ENDED is final.
//
// "vbox_task_state.txt" holds one line, the job's VM name and the state with
// its fields:
//     <vm> creating
//     <vm> created <vm deaths>
//     <vm> running <snapshot> <elapsed s> <cpu s> <vm deaths>
//     <vm> ended <status> remove|keep output|no-output
// A line naming another VM is another task's and is not taken.
//
// Main thread only. The current record is process-wide: it is read once at
// start-up (load_task_record) and moved on by record_task().

#ifndef GUESTRUN_TASK_STATE_H
#define GUESTRUN_TASK_STATE_H

#include <string>

#include "guestrun/task_ending_value.h"

const char* const TASK_STATE_FILENAME = "vbox_task_state.txt";

enum class TASK_STATE { FRESH, CREATING, CREATED, RUNNING, ENDED };

struct TASK_RECORD {
    TASK_STATE state = TASK_STATE::FRESH;
    // RUNNING: the snapshot being taken or last taken, and the elapsed and
    // CPU seconds it holds.
    std::string snapshot;
    double snapshot_elapsed = 0;
    double snapshot_cpu = 0;
    // CREATED, RUNNING: times the VM's process died since the last snapshot
    // (or since the creation).
    int vm_deaths = 0;
    // ENDED: the ending, of which the file keeps what its clean-up needs:
    // the status, whether the VM is removed (else only powered off) and
    // whether the "output" file is written.
    TASK_ENDING ending;

    static TASK_RECORD creating();
    static TASK_RECORD created(int vm_deaths);
    static TASK_RECORD running(const std::string& snapshot, double elapsed, double cpu, int vm_deaths);
    static TASK_RECORD ended(const TASK_ENDING& ending);
};

// The state's word in the file, and back; false for a word that is none.
const char* task_state_name(TASK_STATE state);
bool task_state_from_name(const std::string& word, TASK_STATE& state);

// The transition table: may the task go from `from` to `to`?
bool task_transition_allowed(TASK_STATE from, TASK_STATE to);

// The file's line for `vm_name` and `record`, and back. Parsing is false for
// a line that is not whole (a missing field, a time that is not a task time
// of checkpoint.h, an unknown word, text after the last field); `vm_name` then tells whose line
// it was, if that much could be read.
std::string format_task_record(const std::string& vm_name, const TASK_RECORD& record);
bool parse_task_record(const std::string& line, std::string& vm_name, TASK_RECORD& record);

// Reads the slot's record of the task whose VM is `vm_name` and makes it
// the current one. FRESH when there is no file; also, logged, when the
// file cannot be read, is not a regular file (opened without blocking, so a
// FIFO at the name cannot hang the start-up) or names another VM.
const TASK_RECORD& load_task_record(const std::string& vm_name);

// The current record.
const TASK_RECORD& task_record();

// Moves the task to `next`: written durably, then current. False, logged,
// when the table does not allow the step (nothing is written) or the file
// could not be written (the record is current all the same: the step it
// protects goes ahead as it would without a record).
bool record_task(const TASK_RECORD& next);

// record_task() of ENDED with `ending`. Called before the first step of an
// ending that removes or stops anything of the task, so that a supervisor
// stopped in the middle of the clean-up is followed by one that finishes it
// and never runs the guest again.
bool record_task_ending(const TASK_ENDING& ending);

#endif
