// VBOX_VM: starting the machine, polling its state into the record's flags,
// pause and resume with the process priority around them, save and power
// off with the kill fallback, snapshots as checkpoints.
//
// The flags are a picture of the last successful state query, changed in
// between only by pause() and resume().

#include "guestrun/vbox_vm.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "lib/util.h"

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
bool crashed_with_process(const VBOX_VM& vm) {
    return vm.crashed && process_exists(vm.vm_pid);
}

// The machine still has to be brought down.
bool still_up(const VBOX_VM& vm) {
    return vm.online || vm.saving || crashed_with_process(vm);
}

// Brings the machine down in the way `kind` says; a machine that does not
// comply within STOP_WAIT_SECONDS, or while the wait is abandoned, has its
// process killed.
int stop_vm(VBOX_VM& vm, const StopKind& kind) {
    log_msg("%s\n", kind.first_line);
    if (!vm.online && !crashed_with_process(vm)) return 0;

    std::string command = shell_command(kind.command, {vm.vm_name});
    std::string output;
    int retval = vm.vbm_popen(command, output, kind.label, true, false, VBM_DEFAULT_TIMEOUT, true);
    if (retval == 0) {
        double deadline = dtime() + STOP_WAIT_SECONDS;
        do {
            vm.poll(false);
            if (!still_up(vm) || vbm_calls_abandoned()) break;
            quern_sleep(1);
        } while (deadline >= dtime());
    } else {
        // A refusal may only say that the machine went down meanwhile (the
        // guest powered itself off): "is not currently running", or
        // VBOX_E_INVALID_VM_STATE. The flags are those of an earlier poll;
        // one more decides before a process is killed. Its pid may by now
        // be another process's.
        vm.poll(false);
    }

    if (vm.online || crashed_with_process(vm)) {
        log_msg("%s\n", kind.still_online_line);
        retval = kill_program(vm.vm_pid);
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
    int retval =
        vm.vbm_popen(command, output, paused ? "pause VM" : "resume VM", true, true, VBM_DEFAULT_TIMEOUT, true);
    if (retval == 0) vm.suspended = paused;
    return retval;
}

}  // namespace

bool VBOX_VM::poll(bool log_state) {
    if (vm_pid && !process_exists(vm_pid)) {
        log_msg("Status Report: virtualbox/vboxheadless is no longer running.\n");
    }

    std::string command = shell_command("showvminfo \"{}\" --machinereadable ", {vm_name});
    std::string output;
    // Polled every second: the one command that is not traced.
    int retval = vbm_popen(command, output, "VM state", false, false, VBM_DEFAULT_TIMEOUT, false);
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
            log_msg("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
        }
        if (log_state && state != last_reported_state) {
            log_msg("VM state change detected. (old = '%s', new = '%s')\n", last_reported_state.c_str(), state.c_str());
            last_reported_state = state;
        }
    }

    get_vm_log(vm_log, true);
    dump_vmguestlog_entries();
    return answered;
}

int VBOX_VM::start() {
    log_msg("Starting VM.\n");
    std::string command = shell_command("startvm \"{}\"", {vm_name});
    if (headless) command += " --type headless";
    std::string output;
    int retval = vbm_popen(command, output, "start VM", true, false, VBM_START_TIMEOUT, true);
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
    get_vm_log(log_text, false);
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
    return 0;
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
    return set_paused(*this, true);
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    return set_paused(*this, false);
}

void VBOX_VM::lower_vm_process_priority() {
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), VM_PRIORITY_LOW);
    log_msg("Lowering VM Process priority.\n");
}

void VBOX_VM::reset_vm_process_priority() {
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), VM_PRIORITY_NORMAL);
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
        poll(false);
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
    int retval = vbm_popen(command, output, "create new snapshot", true, true, VBM_SNAPSHOT_TAKE_TIMEOUT, true);
    if (retval) return retval;  // the machine stays paused

    resume();
    poll(false);
    retval = cleanup_snapshots(false);
    if (retval) return retval;
    log_msg("Checkpoint completed.\n");
    return 0;
}

int VBOX_VM::restore_snapshot() {
    log_msg("Restore from previously saved snapshot.\n");
    std::string command = shell_command("snapshot \"{}\" restorecurrent ", {vm_name});
    std::string output;
    int retval =
        vbm_popen(command, output, "restore current snapshot", true, false, VBM_SNAPSHOT_RESTORE_TIMEOUT, true);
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
