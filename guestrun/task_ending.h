// How a task ends. Every way out of a task, whether it finishes for good or
// leaves to be started again by the client, is one TASK_ENDING value, and
// end_task() carries it out: the one place where the supervisor stops or
// removes its VM at the end, dumps the hypervisor's logs and calls the
// runtime's finish or temporary exit. The start-up steps and the loop's
// steps decide an ending and hand it here; a restart that finds an ending
// recorded (task_state.h) carries out the same value again.
//
// The value and its builders are in task_ending_value.h. The steps
// end_task() takes, in this order, each only where the value asks for it:
//     1. log why the task ends, then the ending's own message;
//     2. record a final ending durably (a restart finishes it, never runs
//        the guest again);
//     3. report the VM's process id to the client and pause (a start that
//        failed for a reason that may pass);
//     4. ask for the VM's state, put its process priority back to normal,
//        dump the logs now when they must be read before the VM stops;
//     5. the VM: left as it is, powered off, or removed: powered off, the
//        lines and the note said once it is stopped, its logs dumped while
//        it is still registered, then deregistered with its media (whose
//        files are deleted, except in a standalone run, whose files are the
//        user's own);
//     6. for a finish, the trickle triggers the guest left since the loop
//        last looked; the checkpoint file; the lines once the VM is stopped, the note
//        and the log dump where the VM was not removed; the "output" file;
//     7. the temporary exit, or quern_finish with the status (the VM
//        process's exit status where the ending takes that).
//
// Main thread only.

#ifndef GUESTRUN_TASK_ENDING_H
#define GUESTRUN_TASK_ENDING_H

#include "guestrun/task_ending_value.h"

class VBOX_VM;
struct SUPERVISOR;

// Name and contents of the file a job ended by time leaves with
// enable_cern_dataformat.
const char* const OUTPUT_FILENAME = "output";
const char* const OUTPUT_TEXT = "Work Unit completed!\n";

// Carries out `ending` (steps above) and ends the process. A temporary exit
// whose marker cannot be written still leaves as a temporary exit does:
// without a finish marker the client starts the task again.
[[noreturn]] void end_task(SUPERVISOR& sv, VBOX_VM& vm, const TASK_ENDING& ending);

// A temporary exit before any VM exists (the start-up's checks): the marker
// and the exit, nothing else.
[[noreturn]] void leave_temporarily(const char* reason, bool notice);

// A finish before any VM exists (a job file that cannot be read).
[[noreturn]] void finish_before_vm(int status);

#endif
