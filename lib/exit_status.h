// The exit statuses by which a task tells the client how it ended, besides
// 0 (the job is done, or a temporary exit) and an error code
// (lib/error_numbers.h). The client reads them back, so the numbers are
// fixed. One table for both sides: the application that exits with them
// (the supervisor, the runtime, the diagnostics' signal handlers) and the
// client that interprets them.
#ifndef QUERN_LIB_EXIT_STATUS_H
#define QUERN_LIB_EXIT_STATUS_H

// A fatal signal, after the crash report (unless set_signal_exit_code
// chose another status).
constexpr int EXIT_FATAL_SIGNAL = 193;
// The task was aborted: by the client's request, or the VM stopped before
// its job was done.
constexpr int EXIT_ABORTED = 194;
// The job's duration was already used up when the task started again.
constexpr int EXIT_JOB_DURATION_USED = 197;
// The guest reported that the job ran out of memory.
constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;

#endif
