// The supervisor's record and its process-wide figures: what the start-up
// hands to the supervision loop besides the VM record, the job's elapsed
// time and trickle period, and the supervisor's version and fixed delays.
// The steps (supervisor.h) and the ending (task_ending.h) both read them;
// elapsed_time and trickle_period are defined in supervisor.cpp.
//
// Ownership: main() owns the SUPERVISOR record for the life of the process;
// the steps and the ending only borrow it. Main thread only.

#ifndef GUESTRUN_SUPERVISOR_STATE_H
#define GUESTRUN_SUPERVISOR_STATE_H

#include "guestrun/handoffs.h"
#include "runtime/app_init_data.h"

// Wall-clock seconds the job has run, over all runs of the task; restored
// from the checkpoint file and still while either side is suspended.
extern double elapsed_time;
// Seconds between periodic trickle-up messages; 0 sends none.
extern double trickle_period;

// Version the supervisor reports in its first log line and to --version.
const int GUESTRUN_VERSION_MAJOR = 7;
const int GUESTRUN_VERSION_MINOR = 5;
const int GUESTRUN_VERSION_RELEASE = 26097;

// Restart delay, seconds, of every temporary exit of the supervisor.
const int TEMPORARY_EXIT_DELAY = 86400;

// The first snapshot of a run is due up to this many seconds after the
// checkpoint interval: a random offset below it, so that the tasks of one
// host do not all take theirs at once.
const int CHECKPOINT_OFFSET_RANGE = 600;

// Everything the start-up hands to the supervision loop besides the VM
// record and the two globals above.
struct SUPERVISOR {
    double cpu_time = 0;             // seconds, earlier runs included
    double checkpoint_cpu_time = 0;  // seconds used by earlier runs
    double fraction_done = 0;        // 0..1, as reported to the client
    int checkpoint_offset = 0;       // seconds, 0..599, delays the first snapshot
    int checkpoint_offset_given = -1;  // --checkpoint-offset; -1 when not given (drawn)
    double nthreads = 0;             // --nthreads; 0 when not given
    int vmimage = 0;                 // --vmimage; 0 when not given
    bool standalone = false;         // no client behind the runtime
    APP_INIT_DATA aid;               // the supervisor's copy of the task

    // Supervision loop.
    int iteration_count = 1;
    double last_checkpoint_mark = 0;  // elapsed seconds at the last snapshot
    double last_status_report = 0;    // elapsed seconds at the last log report
    double bytes_sent = 0;            // VM network totals last read
    double bytes_received = 0;
    double net_poll_countdown = 600;  // iterations until the next reading
    bool net_report_pending = false;  // a traffic report still has to go out
    HANDOFF_STATE handoffs;           // trigger files and periodic trickles

    // Set only while a step that answers quit and abort runs (every other
    // VirtualBox call, those of the endings above all, runs to its end);
    // a call of that step was abandoned, so the step was cut short.
    bool answering_requests = false;
    bool step_cut_short = false;
};

#endif
