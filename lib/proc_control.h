// Signals to single processes and to the calling process's descendants,
// starting programs, and waiting for them.
//
// Descendants are found through a fresh process table (lib/procinfo.h) on
// every call, so the functions keep no state and may be called from any
// thread; suspend_or_resume_descendants runs on the runtime's timer thread.
//
// A pid of 0 or below would address a whole process group (or every process
// the user owns) in kill(2); every function here refuses such ids.
#ifndef QUERN_LIB_PROC_CONTROL_H
#define QUERN_LIB_PROC_CONTROL_H

#include <vector>

// Empties `pids`, then lists every descendant of `pid` (not `pid` itself),
// depth first, each process before its own descendants. Left empty when the
// process table cannot be read.
void get_descendants(int pid, std::vector<int>& pids);

// Ends the calling process's descendants. With `child_pid` 0 every
// descendant gets SIGTERM at once. Otherwise `child_pid` gets SIGTERM and is
// given up to 10 s (checked once a second) to take its descendants down;
// after that every descendant, including those started meanwhile, gets
// SIGTERM.
void kill_descendants(int child_pid);

// SIGCONT (`resume`) or SIGSTOP to every descendant of the calling process.
void suspend_or_resume_descendants(bool resume);

// SIGCONT (`resume`) or SIGSTOP to one process. Returns the result of kill:
// 0 or -1; -1 also for a pid of 0 or below.
int suspend_or_resume_process(int pid, bool resume);

// True as soon as waitpid(WNOHANG) succeeds for one of the ids: that is, one
// of them is a child of the caller that still runs or has just been reaped
// by this call. Deeper descendants never count.
bool any_process_exists(std::vector<int>& pids);

// SIGTERM to each id (ids of 0 or below are skipped).
void kill_all(std::vector<int>& pids);

// SIGKILL. Returns 0, ERR_KILL when kill fails, ERR_INVALID_PARAM for a pid
// of 0 or below.
int kill_program(int pid);

// False only when no process of that id exists; a process of another user
// exists. False for a pid of 0 or below.
bool process_exists(int pid);

// True when process `pid` has ended: none of that id exists, or it has
// ended and waits for its parent to collect it (a zombie: a process that was
// reparented waits for an init that may collect late, or never).
bool process_has_ended(int pid);

// Waits, blocking, for the child `pid` to end and returns the raw waitpid
// status word (decode with WIFEXITED and friends); ERR_NOT_FOUND when `pid`
// is not a child that can be waited for.
int get_exit_status(int pid);

// Starts `file` with `argv` (argv[argc] must be null) in directory `dir`
// (the current one when null). With a nonzero `wait` it waits 3 s and
// returns -1 when the program has already ended. Otherwise stores the
// child's id in `pid` and returns 0; ERR_FORK when no child could be made.
// A child that cannot change into `dir` or exec `file` ends with errno as
// its exit status, never running the caller's code.
int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait, int& pid);

// CPU seconds (user + system) of a process from /proc/<pid>/stat; 0 when it
// cannot be read.
double linux_cpu_time(int pid);

#endif
