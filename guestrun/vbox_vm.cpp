// VBOX_VM: the record, hypervisor detection and the VBoxManage runner.
//
// Each command runs as "/bin/sh -c 'exec <line> 2>&1'" in a child that leads
// a process group of its own and is killed if guestrun dies
// (lib/child_start.h), with a pipe for its merged output. A child that has
// not closed its output within the caller's time limit, or whose call the
// supervisor abandons (vbm_abandon_calls), is ended with its whole group
// (SIGTERM, then SIGKILL after a grace period) and reaped; no child outlives
// the call, and none outlives guestrun. The waits restart after signals,
// because the runtime's interval timer interrupts the main thread every 0.1 s.
// The pipe holds up to 1 MiB, so that an output is read in one go when it
// closes; the shell's exit is then waited for on its pidfd.

#include "guestrun/vbox_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/floppyio.h"
#include "guestrun/guestrun_log.h"
#include "guestrun/vbox_output.h"
#include "lib/child_start.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/process_handle.h"
#include "lib/util.h"
#include "runtime/app_init_data.h"
#include "runtime/quern_api.h"

void (*vbm_retry_sleep)(double seconds) = quern_sleep;
bool (*vbm_abandon_calls)() = nullptr;

bool vbm_calls_abandoned() {
    return vbm_abandon_calls && vbm_abandon_calls();
}

namespace {

const char* const VBM_PREFIX = "VBoxManage -q ";
const char* const NOTE_SESSION_LOCKED_KEY = "Another VirtualBox management";
const char* const NOTE_SERVICE_KEY = "Unable to communicate with VirtualBox";
// Attempts after the first one; a command runs at most VBM_MAX_RETRIES + 1 times.
const int VBM_MAX_RETRIES = 5;
// Seconds between SIGTERM and SIGKILL for a child that outlived its limit.
const double VBM_KILL_GRACE = 5.0;
// Longest wait, in seconds, between two looks at vbm_abandon_calls while a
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
// The beginnings of the lines on which VBoxManage reports its own errors,
// as Linux and macOS builds and as Windows builds print them. Only these
// lines are read for a result: the rest of an answer can carry text the
// guest chose (the Guest Additions' version, the guest's properties).
const char* const ERROR_LINE_PREFIXES[] = {"VBoxManage: error:", "VBoxManage.exe: error:"};
// A VirtualBox result code on such a line: "code NAME (0x", eight
// hexadecimal digits, ")", as in "Details: code E_FAIL (0x80004005)" or
// "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - ...".
const char* const RESULT_CODE_WORD = "ode ";
const char* const RESULT_CODE_OPEN = " (0x";
const size_t RESULT_CODE_DIGITS = 8;
const char* const RPC_SERVER_UNAVAILABLE_TEXT = "RPC_S_SERVER_UNAVAILABLE";
// A version is major.minor.release.
const int VERSION_FIELDS = 3;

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
// none) passed first; VBM_CALL_ABANDONED when the supervisor asked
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
int wait_for_child(pid_t pid, int pidfd, int fd, int capacity, double deadline, std::string& output,
                   int& exit_status) {
    bool output_open = true;
    bool pipe_filled = false;
    int backoff_ms = 1;
    const double close_only_until = dtime_monotonic() + VBM_ABANDON_CHECK_PERIOD;
    for (;;) {
        if (vbm_calls_abandoned()) return VBM_CALL_ABANDONED;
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

// Runs `line` through /bin/sh with its output (the line merges standard
// error itself) collected into `output` and the shell's exit status in
// `exit_status` (0 unless the child ran and ended by itself). Returns 0,
// ERR_FOPEN when no child could be started, ERR_TIMEOUT when it outlived
// `timeout` seconds or VBM_CALL_ABANDONED when the supervisor asked for the
// end of the call; in both cases the child's group has been ended.
int run_shell_capture(const std::string& line, std::string& output, unsigned timeout, int& exit_status) {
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
    int retval = wait_for_child(pid, pidfd, fds[0], capacity, deadline, output, exit_status);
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

// VBoxManage's own error lines of `output`. Some posts join them into one
// line; a code after the prefix is still on an error line then.
std::vector<std::string> error_lines(const std::string& output) {
    std::vector<std::string> lines;
    for (const std::string& line : output_lines(output)) {
        for (const char* prefix : ERROR_LINE_PREFIXES) {
            if (line_starts_with(line, prefix)) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

// True when `line` at `pos` holds the name of a result code and
// RESULT_CODE_OPEN, eight hexadecimal digits and ")" after it, the code
// then in `code`. A name begins with a letter: the "exit code -1073741819
// (0xc0000005)" of a VM process that died is its exit status, no code.
bool result_code_at(const std::string& line, size_t pos, int& code) {
    size_t name_end = pos;
    if (name_end >= line.size() || !isalpha(static_cast<unsigned char>(line[name_end]))) return false;
    while (name_end < line.size() && (isalnum(static_cast<unsigned char>(line[name_end])) || line[name_end] == '_')) {
        ++name_end;
    }
    const size_t open_len = strlen(RESULT_CODE_OPEN);
    if (line.compare(name_end, open_len, RESULT_CODE_OPEN) != 0) return false;
    const size_t digits = name_end + open_len;
    if (line.size() < digits + RESULT_CODE_DIGITS + 1) return false;
    for (size_t i = digits; i < digits + RESULT_CODE_DIGITS; ++i) {
        if (!isxdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    if (line[digits + RESULT_CODE_DIGITS] != ')') return false;
    // Codes are 32-bit; read unsigned and keep the bit pattern in an int.
    unsigned long value = strtoul(line.substr(digits, RESULT_CODE_DIGITS).c_str(), nullptr, 16);
    code = static_cast<int>(static_cast<unsigned int>(value));
    return true;
}

// The first result code named on VBoxManage's error lines of `output`
// ("code" or "Code", a name, the code in brackets). False when none is.
bool find_result_code(const std::string& output, int& code) {
    const size_t word_len = strlen(RESULT_CODE_WORD);
    for (const std::string& line : error_lines(output)) {
        for (size_t pos = line.find(RESULT_CODE_WORD); pos != std::string::npos;
             pos = line.find(RESULT_CODE_WORD, pos + 1)) {
            if (pos == 0 || (line[pos - 1] != 'c' && line[pos - 1] != 'C')) continue;
            if (result_code_at(line, pos + word_len, code)) return true;
        }
    }
    return false;
}

// True when an error line of `output` says the service crashed.
bool says_rpc_server_unavailable(const std::string& output) {
    for (const std::string& line : error_lines(output)) {
        if (line.find(RPC_SERVER_UNAVAILABLE_TEXT) != std::string::npos) return true;
    }
    return false;
}

// The result of a tool that ran to its end. Exit status 0 is success,
// whatever the answer says. Otherwise the result code its error lines name,
// VBM_RPC_SERVER_UNAVAILABLE when they say the service crashed (that
// overrides the code), else VBM_COMMAND_REFUSED.
int result_of(const std::string& output, int exit_status) {
    if (exit_status == 0) return 0;
    if (says_rpc_server_unavailable(output)) return VBM_RPC_SERVER_UNAVAILABLE;
    int code = 0;
    if (find_result_code(output, code)) return code;
    return VBM_COMMAND_REFUSED;
}

// Compares the three numbers `version` starts with to major.minor.release,
// field by field: `order` is negative, 0 or positive as the version is
// older, the same or newer. False, `order` untouched, when the text does not
// start with three numbers.
bool compare_version(const std::string& version, int major, int minor, int release, int& order) {
    int vmajor = 0, vminor = 0, vrelease = 0;
    if (sscanf(version.c_str(), "%d.%d.%d", &vmajor, &vminor, &vrelease) != 3) return false;
    if (vmajor != major) {
        order = vmajor > major ? 1 : -1;
    } else if (vminor != minor) {
        order = vminor > minor ? 1 : -1;
    } else {
        order = vrelease == release ? 0 : (vrelease > release ? 1 : -1);
    }
    return true;
}

// True when `line` begins with three dot-separated numbers.
bool starts_with_version_numbers(const std::string& line) {
    size_t pos = 0;
    for (int field = 0; field < VERSION_FIELDS; ++field) {
        if (field > 0) {
            if (pos >= line.size() || line[pos] != '.') return false;
            ++pos;
        }
        size_t digits = pos;
        while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
        if (pos == digits) return false;
    }
    return true;
}

// The version in the answer to "--version": its last line that begins with
// three dot-separated numbers, since on Linux hosts a warning about the
// kernel module can come first. Without such a line, the whole answer
// without its line breaks, so that a failure's text is kept for the log.
std::string version_text(const std::string& output) {
    std::string version;
    for (const std::string& line : output_lines(output)) {
        if (starts_with_version_numbers(line)) version = line;
    }
    if (!version.empty()) return version;
    std::string whole;
    for (char c : output) {
        if (c != '\n' && c != '\r') whole += c;
    }
    return whole;
}

// The runner's pause of `delay` seconds before another attempt. With a
// supervisor's hook set it is cut into short waits, so that a request to
// abandon the call is not kept waiting for up to 16 s; false when one came.
bool wait_between_attempts(double delay) {
    if (!vbm_abandon_calls) {
        vbm_retry_sleep(delay);
        return true;
    }
    for (double left = delay; left > 0; left -= VBM_ABANDON_CHECK_PERIOD) {
        if (vbm_calls_abandoned()) return false;
        vbm_retry_sleep(left < VBM_ABANDON_CHECK_PERIOD ? left : VBM_ABANDON_CHECK_PERIOD);
    }
    return !vbm_calls_abandoned();
}

void append_record(const char* filename, const std::string& text) {
    FILE* f = fopen(filename, "ae");
    if (!f) return;  // trace files are a courtesy; missing ones are skipped
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

VBOX_VM::VBOX_VM() {}

VBOX_VM::~VBOX_VM() {
    delete floppy;
    floppy = nullptr;
}

int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    quern_get_init_data_p(&aid);

    const char* env_home = getenv("HOME");
    const char* env_vbox_home = getenv("VBOX_USER_HOME");
    if (env_vbox_home) {
        vbox_user_home = env_vbox_home;
    } else if (env_home) {
        vbox_user_home = std::string(env_home) + "/.VirtualBox";
    }

    if (aid.using_sandbox || !env_home) {
        vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
        if (!is_dir(vbox_user_home.c_str())) {
            int retval = quern_mkdir(vbox_user_home.c_str());
            if (retval) {
                log_msg("quern_mkdir(%s) failed: %d\n", vbox_user_home.c_str(), retval);
            }
        }
        if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
            log_msg("Failed to modify the VBOX_USER_HOME path.\n");
        }
    }

    std::string command = "--version ";
    std::string output;
    int retval = vbm_popen(command, output, "version check", true, true, VBM_DEFAULT_TIMEOUT, true);

    vbox_version = version_text(output);
    return retval;
}

bool VBOX_VM::get_slot_directory(std::string& dir) {
    // A slot directory longer than a short buffer must not come back empty:
    // every path built on it would then point at the root directory.
    char buf[QUERN_MAXPATHLEN];
    quern_getcwd(buf);  // leaves buf empty on failure
    dir = buf;
    return !dir.empty();
}

void VBOX_VM::select_job_machine(const char* action) {
    APP_INIT_DATA aid;
    quern_get_init_data_p(&aid);
    vm_name = job_vm_name;
    log_msg("%s VM. (%s, slot#%d) \n", action, vm_name.c_str(), aid.slot);
}

bool VBOX_VM::is_virtualbox_version_newer(int major, int minor, int release) {
    int order = 0;
    return compare_version(vbox_version, major, minor, release, order) && order > 0;
}

bool VBOX_VM::is_virtualbox_version_older(int major, int minor, int release) {
    int order = 0;
    return compare_version(vbox_version, major, minor, release, order) && order < 0;
}

int VBOX_VM::vbm_popen(std::string& command, std::string& output, const char* item, bool log_error, bool retry_failures,
                       unsigned timeout, bool log_trace) {
    command = VBM_PREFIX + command;
    double delay = 1.0;
    std::string notes;
    int retval = 0;
    for (int i = 0;; ++i) {
        int exit_status = 0;
        retval = vbm_popen_raw(command, output, timeout, exit_status);
        if (log_trace) vbm_trace(command, output, retval);
        if (retval == 0) {
            last_call_hit_deadline = false;
            return 0;
        }

        bool transient = false;
        if (retval == VBM_SESSION_LOCKED) {
            transient = true;
            if (notes.find(NOTE_SESSION_LOCKED_KEY) == std::string::npos) {
                notes += "Another VirtualBox management application has locked the session for\n";
                notes += "this VM. QUERN cannot properly monitor this VM\n";
                notes += "and so this job will be aborted.\n\n";
            }
        } else if (retval == VBM_SERVICE_UNREACHABLE) {
            transient = true;
            if (notes.find(NOTE_SERVICE_KEY) == std::string::npos) {
                notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
                notes += "be reinstalled.\n\n";
            }
        }
        // Backing off only pays for the two codes that mean "try later".
        if (transient && i > 0) delay *= 2;

        // A refused command says the same on every attempt; one that used
        // up its deadline would only multiply it; an abandoned one is not
        // wanted any more.
        bool retry = transient || (retry_failures && retval != VBM_COMMAND_REFUSED && retval != ERR_TIMEOUT &&
                                   retval != VBM_CALL_ABANDONED);
        if (retry && i < VBM_MAX_RETRIES) {
            if (wait_between_attempts(delay)) continue;
            retval = VBM_CALL_ABANDONED;
        }
        break;
    }

    last_call_hit_deadline = retval == ERR_TIMEOUT;
    // An abandoned call did not fail: nobody wanted its answer any more.
    if (log_error && retval != VBM_CALL_ABANDONED) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        log_vbm_failure(item, retval, command, output);
    }
    return retval;
}

void VBOX_VM::log_vbm_failure(const char* item, int retval, const std::string& command, const std::string& output) {
    log_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", item, retval, command.c_str(), output.c_str());
}

int VBOX_VM::vbm_popen_raw(const std::string& command, std::string& output, unsigned timeout, int& exit_status) {
    launch_vboxsvc();
    output.clear();
    exit_status = 0;
    // Nothing is started for an answer nobody waits for.
    if (vbm_calls_abandoned()) return VBM_CALL_ABANDONED;
    // A command we had to end stays ended as it was, whatever it printed.
    int retval = run_shell_capture(command + " 2>&1", output, timeout, exit_status);
    if (retval == 0) retval = result_of(output, exit_status);
    return retval;
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output, int retval) {
    vbm_replay(command);
    char prefix[GUESTRUN_MSG_PREFIX_LEN];
    guestrun_msg_prefix(prefix, sizeof(prefix));
    char code[32];
    snprintf(code, sizeof(code), "%d", retval);
    std::string record =
        std::string(prefix) + "\nCommand: " + command + "\nExit Code: " + code + "\nOutput:\n" + output + "\n";
    append_record(VBOX_TRACE_FILENAME, record);
}

void VBOX_VM::vbm_replay(const std::string& command) {
    append_record(VBOX_REPLAY_FILENAME, command + "\n");
}

int VBOX_VM::launch_vboxsvc() {
    return ERR_EXEC;
}
