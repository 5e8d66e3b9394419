// VBOX_VM: starting the machine, polling its state into the record's flags,
// pause and resume with the process priority around them, save and power
// off with the kill fallback, snapshots as checkpoints.
//
// The flags are a picture of the last successful state query, changed in
// between only by pause() and resume().

#include "guestrun/vbox_vm.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/proc_control.h"

namespace {

// The state poll() last reported in the log; a machine is taken to be off
// until a poll says otherwise.
std::string last_reported_state = "poweroff";

// One-second attempts start() makes to find the VM process in the log.
const int START_PID_ATTEMPTS = 46;
// Seconds poweroff() and stop() wait for the machine to leave its running
// and saving states.
const double STOP_WAIT_SECONDS = 300;
// Nice values of the VM process while it runs, and while it is paused.
const int VM_PRIORITY_LOW = 10;
const int VM_PRIORITY_NORMAL = 0;

const char* const STATE_MARK = "VMState=\"";
// Snapshots are named after the elapsed seconds they hold.
const char* const SNAPSHOT_PREFIX = "quern_";
const char* const PID_MARK = "Process ID: ";
const char* const LOG_OPENED_MARK = "Log opened ";
// Seconds a VM process may run before its program starts its clock and
// opens the machine log: the hardened start-up checks its files first.
const double VM_PROGRAM_START_LEAD = 60;
// Seconds by which the process's start time, counted from boot, and the
// log's wall-clock time may disagree: a clock tick, the log's own rounding,
// a little drift.
const double CLOCK_SLACK = 2;

// The two ways of bringing a machine down share one pattern; they differ in
// command and texts.
struct StopKind {
    const char* first_line;
    const char* command;
    const char* label;
    const char* still_online_line;
    const char* success_line;
};

const StopKind POWEROFF = {"Powering off VM.", "controlvm \"{}\" poweroff", "poweroff VM",
                           "VM did not power off when requested.", "Successfully powered off VM."};
const StopKind SAVESTATE = {"Stopping VM.", "controlvm \"{}\" savestate", "stop VM", "VM did not stop when requested.",
                            "Successfully stopped VM."};

// A machine that reads crashed while its VM process is still there: in
// guru meditation the process stays, holding the machine's session, until
// the machine is powered off.
bool crashed_with_process(VBOX_VM& vm) {
    return vm.crashed && !vm.vm_process_ended();
}

// The machine still has to be brought down.
bool still_up(VBOX_VM& vm) {
    return vm.online || vm.saving || crashed_with_process(vm);
}

// SIGKILL to the VM process held. 0, also when the process has ended
// already (its id may belong to another process by now: nothing is sent);
// ERR_KILL when the system refuses; ERR_INVALID_PARAM without a known
// process.
int kill_vm_process(VBOX_VM& vm) {
    if (vm.vm_pid <= 0) return kill_program(vm.vm_pid);  // refused and logged there
    if (vm.vm_process_ended()) return 0;
    int retval = vm.vm_process.send_signal(SIGKILL);
    if (retval == ERR_NOT_FOUND) return 0;  // it ended in the meantime
    if (retval) log_msg("kill of the VM process %d failed: %d\n", vm.vm_pid, retval);
    return retval;
}

// The time the VM process's program started, wall-clock seconds, from the
// machine log: its "Log opened" line gives the wall-clock time, and the
// stamp at the start of that line the program's own time since it started
// (00:00:00.036000 on Linux, some seconds on Windows). False when the log
// has no such line or its time cannot be read.
bool log_program_start(const std::string& log_text, double& started) {
    size_t pos = log_text.find(LOG_OPENED_MARK);
    if (pos == std::string::npos) return false;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    char fraction[16] = "";
    const char* stamp = log_text.c_str() + pos + strlen(LOG_OPENED_MARK);
    if (sscanf(stamp, "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, fraction) < 6) {
        return false;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t whole = timegm(&tm);
    if (whole == static_cast<time_t>(-1)) return false;
    started = static_cast<double>(whole) + (fraction[0] ? atof((std::string("0.") + fraction).c_str()) : 0);

    // "HH:MM:SS.ffffff " before the mark: the program's time at that line.
    size_t line_start = log_text.rfind('\n', pos);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    int hours = 0, minutes = 0;
    double seconds = 0;
    std::string prefix = log_text.substr(line_start, pos - line_start);
    if (sscanf(prefix.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) == 3) {
        started -= hours * 3600.0 + minutes * 60.0 + seconds;
    }
    return true;
}

// Brings the machine down in the way `kind` says; a machine that does not
// comply within STOP_WAIT_SECONDS, or while the wait is abandoned, has its
// process killed.
int stop_vm(VBOX_VM& vm, const StopKind& kind) {
    log_msg("%s\n", kind.first_line);
    if (!vm.online && !crashed_with_process(vm)) return 0;

    std::string command = shell_command(kind.command, {vm.vm_name});
    std::string output;
    int retval = vm.vbm_popen(command, output, kind.label, /*log_error=*/true, /*retry_failures=*/false,
                              VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
    if (retval == 0) {
        double deadline = dtime_monotonic() + STOP_WAIT_SECONDS;
        do {
            vm.poll(/*log_state=*/false);
            if (!still_up(vm) || vbm_calls_abandoned()) break;
            quern_sleep(1);
        } while (deadline >= dtime_monotonic());
    } else {
        // A refusal may only say that the machine went down meanwhile (the
        // guest powered itself off): "is not currently running", or
        // VBOX_E_INVALID_VM_STATE. The flags are those of an earlier poll;
        // one more decides before a process is killed. Its pid may by now
        // be another process's.
        vm.poll(/*log_state=*/false);
    }

    if (vm.online || crashed_with_process(vm)) {
        log_msg("%s\n", kind.still_online_line);
        retval = kill_vm_process(vm);
        if (retval) {
            log_msg("VM was NOT successfully terminated.\n");
            return retval;
        }
        log_msg("VM was successfully terminated.\n");
        return 0;
    }
    log_msg("%s\n", kind.success_line);
    return 0;
}

// Pauses or resumes the machine; on success `suspended` says which. The
// runner's result.
int set_paused(VBOX_VM& vm, bool paused) {
    std::string command = shell_command(paused ? "controlvm \"{}\" pause" : "controlvm \"{}\" resume", {vm.vm_name});
    std::string output;
    int retval = vm.vbm_popen(command, output, paused ? "pause VM" : "resume VM", /*log_error=*/true,
                              /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
    if (retval == 0) vm.suspended = paused;
    return retval;
}

}  // namespace

bool VBOX_VM::poll(bool log_state) {
    if (vm_pid && vm_process_ended()) {
        log_msg("Status Report: virtualbox/vboxheadless is no longer running.\n");
    }

    std::string command = shell_command("showvminfo \"{}\" --machinereadable ", {vm_name});
    std::string output;
    // Polled every second: the one command that is not traced.
    int retval = vbm_popen(command, output, "VM state", /*log_error=*/false, /*retry_failures=*/false,
                           VBM_DEFAULT_TIMEOUT, /*log_trace=*/false);
    size_t pos = output.find(STATE_MARK);
    bool answered = retval == 0 && pos != std::string::npos;
    if (answered) {
        pos += strlen(STATE_MARK);
        size_t end = output.find('"', pos);
        std::string state = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

        vm_state = vm_state_from_text(state);
        const VM_STATE_FLAGS flags = vm_state_flags(vm_state);
        online = flags.online;
        saving = flags.saving;
        restoring = flags.restoring;
        suspended = flags.suspended;
        crashed = flags.crashed;
        if (!flags.running && log_state) {
            // Kept byte for byte, "no longer is" included: log scanners match this text.
            log_msg("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
        }
        if (log_state && state != last_reported_state) {
            log_msg("VM state change detected. (old = '%s', new = '%s')\n", last_reported_state.c_str(), state.c_str());
            last_reported_state = state;
        }
    }

    get_vm_log(vm_log, /*tail_only=*/true);
    dump_vmguestlog_entries();
    return answered;
}

int VBOX_VM::start() {
    log_msg("Starting VM.\n");
    std::string command = shell_command("startvm \"{}\"", {vm_name});
    if (headless) command += " --type headless";
    std::string output;
    int retval = vbm_popen(command, output, "start VM", /*log_error=*/true, /*retry_failures=*/false, VBM_START_TIMEOUT,
                           /*log_trace=*/true);
    if (retval) {
        // Some reasons VirtualBox gives only here, not in the machine log.
        start_failure_output = output;
        log_msg("VM failed to start.\n");
        return retval;
    }

    for (int attempt = 0; attempt < START_PID_ATTEMPTS; ++attempt) {
        if (vbm_calls_abandoned()) return VBM_CALL_ABANDONED;
        quern_sleep(1);
        get_vm_process_id();
        if (vm_pid) {
            log_msg("Successfully started VM. (PID = '%d')\n", vm_pid);
            return 0;
        }
    }
    log_msg("VM failed to start.\n");
    return ERR_TIMEOUT;
}

int VBOX_VM::get_vm_process_id() {
    std::string log_text;
    get_vm_log(log_text, /*tail_only=*/false);
    size_t pos = log_text.find(PID_MARK);
    if (pos == std::string::npos) return ERR_NOT_FOUND;
    pos += strlen(PID_MARK);
    std::string pid_text = log_text.substr(pos, log_text.find('\n', pos) - pos);
    if (pid_text.empty()) return ERR_NOT_FOUND;
    // Only a process id can be one: a negative value or one beyond int would
    // otherwise be taken for a started VM and later handed to kill() and
    // setpriority().
    long pid = atol(pid_text.c_str());
    if (pid <= 0 || pid > INT_MAX) return ERR_NOT_FOUND;
    vm_pid = static_cast<int>(pid);

    // The process of that id must have started about when the log's program
    // did: a little before (it runs a while before it opens its log), never
    // after (the log was written while it ran).
    double program_start = 0;
    if (!log_program_start(log_text, program_start)) {
        vm_process.attach(vm_pid, 0, -1);  // nothing to compare with
    } else if (vm_process.attach(vm_pid, program_start - VM_PROGRAM_START_LEAD, program_start + CLOCK_SLACK)) {
        log_msg("VM process %d from the machine log has ended (no process, or another that took its id).\n",
                vm_pid);
    }
    return 0;
}

bool VBOX_VM::vm_process_ended() {
    if (vm_pid <= 0) return true;
    // An id set without get_vm_process_id (or since changed) is held as
    // the process it names now.
    if (vm_process.pid() != vm_pid) vm_process.attach(vm_pid, 0, -1);
    return vm_process.ended();
}

int VBOX_VM::poweroff() {
    return stop_vm(*this, POWEROFF);
}

int VBOX_VM::stop() {
    return stop_vm(*this, SAVESTATE);
}

int VBOX_VM::pause() {
    // A paused machine should not keep a lowered priority it no longer needs.
    reset_vm_process_priority();
    return set_paused(*this, /*paused=*/true);
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    return set_paused(*this, /*paused=*/false);
}

void VBOX_VM::lower_vm_process_priority() {
    if (!vm_pid) return;
    // Not a process that took the id of the VM's.
    if (!vm_process_ended()) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), VM_PRIORITY_LOW);
    log_msg("Lowering VM Process priority.\n");
}

void VBOX_VM::reset_vm_process_priority() {
    if (!vm_pid) return;
    // Not a process that took the id of the VM's.
    if (!vm_process_ended()) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), VM_PRIORITY_NORMAL);
    log_msg("Restoring VM Process priority.\n");
}

std::string VBOX_VM::snapshot_name(double elapsed_seconds) {
    return SNAPSHOT_PREFIX + std::to_string(static_cast<long long>(elapsed_seconds));
}

int VBOX_VM::create_snapshot(double elapsed_seconds) {
    log_msg("Creating new snapshot for VM.\n");
    if (pause()) {
        // A snapshot of a machine that would not pause could hold one that
        // was powering itself off, and a restart would restore that.
        poll(/*log_state=*/false);
        // It runs on as it did, at its lowered priority.
        if (vm_state == VM_STATE::PAUSED) {
            resume();
        } else {
            lower_vm_process_priority();
        }
        log_msg("VM could not be paused: no snapshot taken, this checkpoint is skipped.\n");
        return VM_NOT_PAUSED;
    }

    std::string command = shell_command("snapshot \"{}\" take {}", {vm_name, snapshot_name(elapsed_seconds)});
    std::string output;
    int retval = vbm_popen(command, output, "create new snapshot", /*log_error=*/true, /*retry_failures=*/true,
                           VBM_SNAPSHOT_TAKE_TIMEOUT, /*log_trace=*/true);
    if (retval) return retval;  // the machine stays paused

    resume();
    poll(/*log_state=*/false);
    retval = cleanup_snapshots(/*delete_active=*/false);
    if (retval) return retval;
    log_msg("Checkpoint completed.\n");
    return 0;
}

int VBOX_VM::restore_snapshot() {
    log_msg("Restore from previously saved snapshot.\n");
    std::string command = shell_command("snapshot \"{}\" restorecurrent ", {vm_name});
    std::string output;
    int retval = vbm_popen(command, output, "restore current snapshot", /*log_error=*/true, /*retry_failures=*/false,
                           VBM_SNAPSHOT_RESTORE_TIMEOUT, /*log_trace=*/true);
    if (retval == 0) log_msg("Restore completed.\n");
    return retval;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_status) {
    int status = 0;
    // Without a known process there is nothing to ask about; waitpid(0)
    // would reap any child of our process group instead.
    if (vm_pid > 0) waitpid(vm_pid, &status, WNOHANG);
    exit_status = static_cast<unsigned long>(status);
    return 0;
}
