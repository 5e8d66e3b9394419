// PROCESS_HANDLE: a hold on one process, by its identity rather than by a
// number that the system hands to the next process once this one is gone.
//
// With pidfds (Linux 5.3 on) the handle holds a descriptor of the process
// itself: signals go through it, and its readiness tells the process's end,
// so a process that later takes the same id is never reached. Without
// pidfds it keeps the process's start time (/proc/<pid>/stat) and compares
// it before every signal and every look; a signal can then still reach a
// newcomer in the instant between that look and the kill, the best an older
// kernel allows.
//
// Start times are counted in clock ticks (10 ms): without pidfds, a process
// that took the id within the same tick as the one held started is taken
// for it; ids go round only after tens of thousands of processes.
//
// A handle owns its descriptor (close-on-exec, as every pidfd is); copies
// hold descriptors of their own. Not safe for concurrent use of one handle;
// separate handles are independent.
//
// The pidfd helpers at the end serve the caller's own children too: a child
// that has not been reaped keeps its id, so its pidfd is opened without a
// check.
#ifndef QUERN_LIB_PROCESS_HANDLE_H
#define QUERN_LIB_PROCESS_HANDLE_H

// Test seam: the call attach() opens a pidfd with, so that a test can serve
// a handle as on a kernel without pidfds (a pidfd_open that fails with
// ENOSYS). set_process_handle_calls(nullptr) restores the system's own. Not
// for use while another thread attaches a handle.
struct PROCESS_HANDLE_CALLS {
    int (*pidfd_open)(int pid);
};
void set_process_handle_calls(const PROCESS_HANDLE_CALLS* calls);

class PROCESS_HANDLE {
public:
    PROCESS_HANDLE() = default;
    PROCESS_HANDLE(const PROCESS_HANDLE& other);
    PROCESS_HANDLE& operator=(const PROCESS_HANDLE& other);
    ~PROCESS_HANDLE();

    // Takes hold of process `pid`, dropping any earlier hold. With
    // `started_after` <= `started_before` (wall-clock seconds, dtime()) the
    // process must have started within that span: a process that started
    // outside it is not the one the caller learned of, and the handle then
    // holds nothing but the id, as a process that has ended. A span whose
    // first end lies after its second (for example 0, -1) takes the process
    // as it is. 0 when the process is held; ERR_NOT_FOUND when no process of
    // that id exists, or the one there started outside the span (the handle
    // reads as ended either way); ERR_INVALID_PARAM for an id of 0 or below.
    int attach(int pid, double started_after, double started_before);

    // Holds nothing (pid() 0).
    void release();

    // The id given to the last attach, 0 after release.
    int pid() const { return pid_; }

    // True once the process held has ended (a zombie counts as ended), and
    // for a handle that holds no live process.
    bool ended() const;

    // Sends `sig` to the process held. 0; ERR_NOT_FOUND when it has ended
    // (nothing is sent); ERR_KILL when the system refuses.
    int send_signal(int sig) const;

private:
    int pid_ = 0;
    // The pidfd, or -1: without pidfds, or when no process is held.
    int pidfd_ = -1;
    // Start time of the process held, clock ticks after boot; 0 when none
    // is held (no process starts at tick 0 but the first).
    unsigned long long start_ticks_ = 0;
};

// A pidfd (close-on-exec) for process `pid`; -1 with errno set (ENOSYS on
// kernels without pidfds, ESRCH when there is no such process).
int pidfd_for(int pid);

// True once the process of `pidfd` has ended (readable); a negative
// descriptor counts as ended.
bool pidfd_ended(int pidfd);

// Waits up to `timeout_ms` (-1: no limit) for the process of `pidfd` to end.
// True when it has; false at the timeout or when a signal cut the wait.
bool pidfd_wait(int pidfd, int timeout_ms);

// Start time of process `pid` in clock ticks after boot and whether it has
// ended (a zombie), from /proc/<pid>/stat. False when there is no such
// process or its line cannot be read.
bool read_process_start(int pid, unsigned long long& start_ticks, bool& zombie);

// The wall-clock time (dtime() seconds) at which a process that started
// `start_ticks` clock ticks after boot started.
double process_start_wall_time(unsigned long long start_ticks);

#endif
