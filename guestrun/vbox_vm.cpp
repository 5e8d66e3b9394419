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

#include "guestrun/vbox_vm.h"

#include <fcntl.h>
#include <poll.h>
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

#include "guestrun/floppyio.h"
#include "guestrun/guestrun_log.h"
#include "guestrun/vbox_output.h"
#include "lib/child_start.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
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
// The shell's exit status of a child ended by signal N is this plus N.
const int SHELL_SIGNAL_STATUS_BASE = 128;
// A VirtualBox result code in the tool's output: "(0x", eight hexadecimal
// digits, ")".
const char* const RESULT_CODE_OPEN = "(0x";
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
    char buf[4096];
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
// `exit_status`. False while it still runs. One call where the child is
// done, which is nearly always by the time its output is closed.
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

// Ends the process group led by `pid`: SIGTERM, then SIGKILL once the grace
// period is over or the leader and the pipe are done, then reaps the leader.
// Output that still arrives meanwhile is kept.
void end_process_group(pid_t pid, int fd, std::string& output) {
    kill(-pid, SIGTERM);
    double deadline = dtime_monotonic() + VBM_KILL_GRACE;
    bool pipe_open = true;
    while (dtime_monotonic() < deadline) {
        if (!pipe_open && child_has_exited(pid)) break;
        if (pipe_open) {
            struct pollfd p = {fd, POLLIN, 0};
            int wait_ms = ms_until(deadline);
            if (wait_ms > 50) wait_ms = 50;
            int n = poll(&p, 1, wait_ms);
            if (n > 0) pipe_open = drain_pipe(fd, output);
        } else {
            quern_sleep(0.05);
        }
    }
    // The leader is not reaped yet, so the group id cannot belong to anyone
    // else: this reaches only what is left of the command.
    kill(-pid, SIGKILL);
    reap_child(pid);
}

// Waits for our child `pid` to close its output `fd` and exit, collecting
// the output. 0 once it has, the child reaped and its status (shell_status)
// in `exit_status`; ERR_TIMEOUT when `deadline` (monotonic seconds, 0 for
// none) passed first; VBM_CALL_ABANDONED when the supervisor asked
// meanwhile. In those two cases the child is left to the caller, unreaped.
//
// For its first VBM_ABANDON_CHECK_PERIOD the wait asks poll() for no event
// at all: it then wakes only when the last writer closes the pipe (POLLHUP
// is always reported), not once for the output and again for its end, and
// reads it all at once. Output that fills the pipe meanwhile waits at most
// that long; a command still running by then wakes the wait with each write.
int wait_for_child(pid_t pid, int fd, double deadline, std::string& output, int& exit_status) {
    bool output_open = true;
    const double close_only_until = dtime_monotonic() + VBM_ABANDON_CHECK_PERIOD;
    for (;;) {
        if (vbm_calls_abandoned()) return VBM_CALL_ABANDONED;
        const double now = dtime_monotonic();
        if (deadline && now >= deadline) return ERR_TIMEOUT;
        if (!output_open) {
            // The output is closed; the shell still has to exit.
            if (reap_if_exited(pid, exit_status)) return 0;
            quern_sleep(0.01);
            continue;
        }
        const bool close_only = now < close_only_until;
        int wait_ms = static_cast<int>(VBM_ABANDON_CHECK_PERIOD * 1000);
        if (close_only) wait_ms = ms_until(close_only_until);
        if (deadline && ms_until(deadline) < wait_ms) wait_ms = ms_until(deadline);
        struct pollfd p = {fd, static_cast<short>(close_only ? 0 : POLLIN), 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;  // the runtime's interval timer
        if (n < 0) {
            output_open = false;
        } else if (n > 0 && close_only) {
            // Every writer is gone: each read returns at once, to the end.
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

    const double deadline = timeout ? dtime_monotonic() + timeout : 0;
    int retval = wait_for_child(pid, fds[0], deadline, output, exit_status);
    if (retval) {
        end_process_group(pid, fds[0], output);
        close(fds[0]);
        if (retval == ERR_TIMEOUT) {
            log_msg("VBoxManage call hit its deadline of %u seconds and was ended:\n%s\n", timeout, line.c_str());
        } else {
            log_msg("VBoxManage call abandoned before its end, the task is stopping:\n%s\n", line.c_str());
        }
        return retval;
    }
    close(fds[0]);
    return 0;
}

// True when `text` at `pos` is "(0x", exactly eight hexadecimal digits and
// ")": the form of a VirtualBox result code. Shorter numbers in the same
// brackets are something else, such as a process's "exit code 1 (0x1)".
bool is_result_code_at(const std::string& text, size_t pos) {
    const size_t open_len = strlen(RESULT_CODE_OPEN);
    if (text.compare(pos, open_len, RESULT_CODE_OPEN) != 0) return false;
    size_t digits = pos + open_len;
    if (text.size() < digits + RESULT_CODE_DIGITS + 1) return false;
    for (size_t i = digits; i < digits + RESULT_CODE_DIGITS; ++i) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return text[digits + RESULT_CODE_DIGITS] == ')';
}

// VirtualBox's result code in the tool's output: the first "(0x" followed
// by eight hexadecimal digits and ")". False when there is none.
bool find_result_code(const std::string& output, int& code) {
    for (size_t pos = output.find(RESULT_CODE_OPEN); pos != std::string::npos;
         pos = output.find(RESULT_CODE_OPEN, pos + 1)) {
        if (!is_result_code_at(output, pos)) continue;
        // Codes are 32-bit; read unsigned and keep the bit pattern in an int.
        unsigned long value = strtoul(output.c_str() + pos + strlen(RESULT_CODE_OPEN), nullptr, 16);
        code = static_cast<int>(static_cast<unsigned int>(value));
        return true;
    }
    return false;
}

// The result of a tool that ran to its end: VirtualBox's result code when
// the output carries one, else 0 for exit status 0 and VBM_COMMAND_REFUSED
// for any other status.
int result_of(const std::string& output, int exit_status) {
    int code = 0;
    if (find_result_code(output, code)) return code;
    return exit_status == 0 ? 0 : VBM_COMMAND_REFUSED;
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
    int retval = run_shell_capture(command + " 2>&1", output, timeout, exit_status);
    if (retval == 0) retval = result_of(output, exit_status);
    // The service crashed under the tool: that overrides any parsed code,
    // but a command we had to end stays ended as it was.
    if (retval != ERR_TIMEOUT && retval != VBM_CALL_ABANDONED &&
        output.find(RPC_SERVER_UNAVAILABLE_TEXT) != std::string::npos) {
        retval = VBM_RPC_SERVER_UNAVAILABLE;
    }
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
