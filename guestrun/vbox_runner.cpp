// The runner; see vbox_runner.h for its contract.
//
// The waits restart after signals, because the runtime's interval timer
// interrupts the main thread every 0.1 s. The pipe holds up to 1 MiB, so
// that an output is read in one go when it closes; the shell's exit is then
// waited for on its pidfd.

#include "guestrun/vbox_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "lib/child_start.h"
#include "lib/error_numbers.h"
#include "lib/process_handle.h"
#include "lib/clock.h"

namespace {

const VBOX_RUNNER_CALLS SYSTEM_CALLS = {quern_sleep};
const VBOX_RUNNER_CALLS* calls = &SYSTEM_CALLS;

// Seconds between SIGTERM and SIGKILL for a child that outlived its limit.
const double VBM_KILL_GRACE = 5.0;
// Longest wait, in seconds, between two looks at the abandon hook while a
// child runs or between attempts.
const double VBM_ABANDON_CHECK_PERIOD = 0.25;
// What the output pipe is asked to hold, bytes: the most an unprivileged
// process may set by default (/proc/sys/fs/pipe-max-size).
const int VBM_PIPE_BYTES = 1024 * 1024;
// What a pipe holds when its size cannot be read, bytes.
const int DEFAULT_PIPE_BYTES = 64 * 1024;
// Longest pause between two looks at a child that has closed its output,
// without pidfds, milliseconds.
const int CHILD_EXIT_LOOK_MAX_MS = 16;
// The shell's exit status of a child ended by signal N is this plus N.
const int SHELL_SIGNAL_STATUS_BASE = 128;

// True when the caller's hook `abandon` is set and says so.
bool abandoned(bool (*abandon)()) {
    return abandon && abandon();
}

// Milliseconds left until `deadline` for poll(), at least 0.
int ms_until(double deadline) {
    double left = deadline - dtime_monotonic();
    if (left <= 0) return 0;
    return static_cast<int>(std::ceil(left * 1000));
}

// Reads what is available on `fd` into `output`. Returns false at end of
// input or on a read error.
bool drain_pipe(int fd, std::string& output) {
    // Large enough that a full pipe is emptied in few reads.
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return false;
    }
}

// True once process `pid` (our child) has exited; it is left a zombie, so
// its process id, and with it the group id, stay reserved for us.
bool child_has_exited(pid_t pid) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    for (;;) {
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid != 0;
        }
        if (errno == EINTR) continue;
        return true;  // not our child any more (ECHILD): nothing to wait for
    }
}

// The exit status of a child in the shell's terms: the status it exited
// with, or 128 plus the number of the signal that ended it; 0 otherwise.
int shell_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return SHELL_SIGNAL_STATUS_BASE + WTERMSIG(status);
    return 0;
}

// Reaps our child `pid` and returns its exit status (shell_status). 0 when
// there is no status to read (the child was reaped elsewhere).
int reap_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return shell_status(status);
}

// Reaps our child `pid` if it has exited, with its status (shell_status) in
// `exit_status`. False while it still runs.
bool reap_if_exited(pid_t pid, int& exit_status) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exit_status = shell_status(status);
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        exit_status = 0;  // not our child any more (ECHILD): nothing to wait for
        return true;
    }
}

// Waits up to `wait_ms` for our child to exit: on its pidfd when there is
// one, so that the wait ends with the exit itself. Without pidfds (kernels
// before 5.3) the child is looked at after `backoff_ms`, which starts at 1 ms
// and doubles, up to CHILD_EXIT_LOOK_MAX_MS, for each look that finds it
// running: a child that exits at once costs a millisecond, one that runs on
// costs few looks.
void wait_for_exit(int pidfd, int wait_ms, int& backoff_ms) {
    if (pidfd >= 0) {
        pidfd_wait(pidfd, wait_ms);  // a signal only cuts it short
        return;
    }
    int sleep_ms = backoff_ms < wait_ms ? backoff_ms : wait_ms;
    quern_sleep(sleep_ms / 1000.0);
    if (backoff_ms < CHILD_EXIT_LOOK_MAX_MS) backoff_ms *= 2;
}

// Ends the process group led by `pid`: SIGTERM, then SIGKILL once the grace
// period is over or the leader and the pipe are done, then reaps the leader.
// Output that still arrives meanwhile is kept.
void end_process_group(pid_t pid, int pidfd, int fd, std::string& output) {
    kill(-pid, SIGTERM);
    double deadline = dtime_monotonic() + VBM_KILL_GRACE;
    bool pipe_open = true;
    int backoff_ms = 1;
    while (dtime_monotonic() < deadline) {
        if (!pipe_open && child_has_exited(pid)) break;
        int wait_ms = ms_until(deadline);
        if (wait_ms > 50) wait_ms = 50;
        if (pipe_open) {
            struct pollfd p = {fd, POLLIN, 0};
            int n = poll(&p, 1, wait_ms);
            if (n > 0) pipe_open = drain_pipe(fd, output);
        } else {
            wait_for_exit(pidfd, wait_ms, backoff_ms);
        }
    }
    // The leader is not reaped yet, so the group id cannot belong to anyone
    // else: this reaches only what is left of the command.
    kill(-pid, SIGKILL);
    reap_child(pid);
}

// True when the pipe `fd` holds `capacity` bytes or more: its writer is then
// held until the pipe is read.
bool pipe_is_full(int fd, int capacity) {
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity;
}

// Waits for our child `pid` to close its output `fd` and exit, collecting
// the output. 0 once it has, the child reaped and its status (shell_status)
// in `exit_status`; ERR_TIMEOUT when `deadline` (monotonic seconds, 0 for
// none) passed first; VBM_CALL_ABANDONED when `abandon` asked
// meanwhile. In those two cases the child is left to the caller, unreaped.
// `pidfd` is the child's pidfd, -1 without one; `capacity` what the pipe
// buffers, in bytes.
//
// For its first VBM_ABANDON_CHECK_PERIOD the wait asks poll() for no event
// at all: it then wakes only when the last writer closes the pipe (POLLHUP
// is always reported), not once for the output and again for its end, and
// reads it all at once. Output that fills the pipe is read as it arrives
// from the first look that finds the pipe full: the runtime's interval
// timer cuts the wait ten times a second, and each cut is such a look. A
// command still running after that period wakes the wait with each write.
// Once the output is closed, the wait for the exit ends with the exit
// itself (wait_for_exit).
int wait_for_child(pid_t pid, int pidfd, int fd, int capacity, double deadline, std::string& output, int& exit_status,
                   bool (*abandon)()) {
    bool output_open = true;
    bool pipe_filled = false;
    int backoff_ms = 1;
    const double close_only_until = dtime_monotonic() + VBM_ABANDON_CHECK_PERIOD;
    for (;;) {
        if (abandoned(abandon)) return VBM_CALL_ABANDONED;
        const double now = dtime_monotonic();
        if (deadline && now >= deadline) return ERR_TIMEOUT;
        int wait_ms = static_cast<int>(VBM_ABANDON_CHECK_PERIOD * 1000);
        if (deadline && ms_until(deadline) < wait_ms) wait_ms = ms_until(deadline);
        if (!output_open) {
            // The output is closed; the shell still has to exit.
            if (reap_if_exited(pid, exit_status)) return 0;
            wait_for_exit(pidfd, wait_ms, backoff_ms);
            continue;
        }
        const bool close_only = now < close_only_until && !pipe_filled;
        if (close_only && ms_until(close_only_until) < wait_ms) wait_ms = ms_until(close_only_until);
        struct pollfd p = {fd, static_cast<short>(close_only ? 0 : POLLIN), 0};
        int n = poll(&p, 1, wait_ms);
        const int poll_errno = errno;
        if (n <= 0 && close_only && pipe_is_full(fd, capacity)) pipe_filled = true;
        if (n < 0 && poll_errno == EINTR) continue;  // the runtime's interval timer
        if (n < 0) {
            output_open = false;
        } else if (n > 0 && close_only) {
            // Every writer is gone: each read returns at once, to the end.
            int queued = 0;
            if (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) output.reserve(output.size() + queued);
            while (drain_pipe(fd, output)) {
            }
            output_open = false;
        } else if (n > 0 && !drain_pipe(fd, output)) {
            output_open = false;
        }
    }
}

}  // namespace

int run_shell_capture(const std::string& line, std::string& output, unsigned timeout, int& exit_status,
                      bool (*abandon)()) {
    exit_status = 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_msg("vbm_popen popen failed! errno = %d\n", errno);
        return ERR_FOPEN;
    }
    // Room for the output of nearly any call, so that it is read in one go
    // when the pipe closes; the default size stays where the system refuses.
    fcntl(fds[0], F_SETPIPE_SZ, VBM_PIPE_BYTES);
    int capacity = fcntl(fds[0], F_GETPIPE_SZ);
    if (capacity <= 0) capacity = DEFAULT_PIPE_BYTES;
    // The command replaces the shell, so that the death signal set in the
    // child reaches the tool itself.
    const std::string script = "exec " + line;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    // The child leads its own group before it runs the shell, and
    // start_child returns only after that.
    pid_t pid = start_child("/bin/sh", argv, fds[1]);
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        log_msg("vbm_popen popen failed! errno = %d\n", e);
        return ERR_FOPEN;
    }
    close(fds[1]);
    // The child is ours and not reaped: its id cannot pass to another
    // process, so its pidfd needs no check. -1 without pidfds.
    int pidfd = pidfd_for(pid);

    const double deadline = timeout ? dtime_monotonic() + timeout : 0;
    int retval = wait_for_child(pid, pidfd, fds[0], capacity, deadline, output, exit_status, abandon);
    if (retval) {
        end_process_group(pid, pidfd, fds[0], output);
        if (pidfd >= 0) close(pidfd);
        close(fds[0]);
        if (retval == ERR_TIMEOUT) {
            log_msg("VBoxManage call hit its deadline of %u seconds and was ended:\n%s\n", timeout, line.c_str());
        } else {
            log_msg("VBoxManage call abandoned before its end, the task is stopping:\n%s\n", line.c_str());
        }
        return retval;
    }
    if (pidfd >= 0) close(pidfd);
    close(fds[0]);
    return 0;
}

bool wait_between_attempts(double delay, bool (*abandon)()) {
    if (!abandon) {
        calls->retry_sleep(delay);
        return true;
    }
    for (double left = delay; left > 0; left -= VBM_ABANDON_CHECK_PERIOD) {
        if (abandoned(abandon)) return false;
        calls->retry_sleep(left < VBM_ABANDON_CHECK_PERIOD ? left : VBM_ABANDON_CHECK_PERIOD);
    }
    return !abandoned(abandon);
}

void set_vbox_runner_calls(const VBOX_RUNNER_CALLS* replacement) {
    calls = replacement ? replacement : &SYSTEM_CALLS;
}
