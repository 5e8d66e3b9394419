// The runner: runs one shell line of VirtualBox's management tool in a child
// process and collects its output, within a deadline, and makes the pause
// between two attempts of a command. It knows nothing of the VM record: its
// caller (VBOX_VM::vbm_popen_raw and vbm_popen) passes the abandon hook in.
//
// Each line runs as "/bin/sh -c 'exec <line>'" in a child that leads a
// process group of its own and is killed if guestrun dies
// (lib/child_start.h), with a close-on-exec pipe for its output. A child
// that has not closed its output within the caller's time limit, or whose
// call the hook abandons, is ended with its whole group (SIGTERM, then
// SIGKILL after a grace period) and reaped; no child outlives the call, and
// none outlives guestrun.
//
// The abandon hook: null, or a function the runner asks four times a second
// while it waits for a child or between attempts; true ends the call at
// once with VBM_CALL_ABANDONED.
//
// Threads: main thread only; every call blocks until the child is done.

#ifndef GUESTRUN_VBOX_RUNNER_H
#define GUESTRUN_VBOX_RUNNER_H

#include <string>

#include "lib/error_numbers.h"

// The runner's code for a call that the abandon hook ended before it was
// over: the task is stopping (the client asked it to quit or abort) and no
// longer needs the answer. Never retried.
const int VBM_CALL_ABANDONED = ERR_ABORTED_ON_EXIT;

// Runs `line` through /bin/sh with its output (the line merges standard
// error itself) collected into `output` and the shell's exit status in
// `exit_status` (128 + N after signal N; 0 unless the child ran and ended by
// itself). Returns 0, ERR_FOPEN when no child could be started, ERR_TIMEOUT
// when it outlived `timeout` seconds (0: no limit) or VBM_CALL_ABANDONED
// when `abandon` asked for the end of the call; in both cases the child's
// group has been ended. Only those three are logged.
int run_shell_capture(const std::string& line, std::string& output, unsigned timeout, int& exit_status,
                      bool (*abandon)());

// The pause of `delay` seconds before another attempt. With an `abandon`
// hook it is cut into short waits, so that a request to abandon the call is
// not kept waiting for up to 16 s; false when one came.
bool wait_between_attempts(double delay, bool (*abandon)());

// Test seam: the calls the runner makes that a test replaces, so that
// retries are recorded instead of slept. set_vbox_runner_calls(nullptr)
// restores the system's own. Main thread only, like the runner.
struct VBOX_RUNNER_CALLS {
    // The pause between attempts, in seconds (quern_sleep).
    void (*retry_sleep)(double seconds);
};
void set_vbox_runner_calls(const VBOX_RUNNER_CALLS* calls);

#endif
