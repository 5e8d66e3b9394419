// Scoped edits of the stored state; see machine_edit.h.
#include "standins/vboxmanage/machine_edit.h"

#include <signal.h>
#include <unistd.h>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

// Seconds a machine shows a transient state ("saving", "livesnapshotting").
static const double TRANSIENT_SECONDS = 0.2;

// The edit keeps the address of c for its error reports, so the INVOCATION must outlive it.
REGISTRY_EDIT::REGISTRY_EDIT(INVOCATION& c) : REGISTRY_EDIT(c.home, &c) {}

// Loading before the lock was held could let a later commit overwrite what another process stored
// in between.
REGISTRY_EDIT::REGISTRY_EDIT(const std::string& home, INVOCATION* c)
    : home_(home), c_(c), lock_(home), reg_(load_registry(home)) {}

// Without an INVOCATION the return value is the only sign of failure.
bool REGISTRY_EDIT::commit_registry() {
    if (save_registry(home_, reg_)) return true;
    if (c_) {
        report_error(*c_, VBOX_E_FILE_ERROR, "Could not save the registry in '" + state_dir(home_) + "'",
                     "VirtualBoxWrap", "IVirtualBox");
    }
    return false;
}

bool REGISTRY_EDIT::commit_machine(const MACHINE& m) {
    if (save_machine(m)) return true;
    if (c_) {
        report_error(*c_, VBOX_E_FILE_ERROR, "Could not save the settings file '" + m.cfg_path + "'", "MachineWrap",
                     "IMachine");
    }
    return false;
}

void REGISTRY_EDIT::log_service(const std::string& text) const {
    svc_log(home_, reg_, text);
}

// The base constructor already holds the lock and the registry when open() runs. A refusal does
// not throw, so the caller must check opened() before using the machine.
MACHINE_EDIT::MACHINE_EDIT(INVOCATION& c, const std::string& key, OPEN_POLICY policy) : REGISTRY_EDIT(c.home, &c) {
    opened_ = open(key, policy);
}

MACHINE_EDIT::MACHINE_EDIT(const std::string& home, const std::string& uuid) : REGISTRY_EDIT(home, nullptr) {
    opened_ = open(uuid, OPEN_AS_STORED);
}

// A command that needs the VM process asked of a machine without one:
// VBoxManage finds no console and says so in one line, without a result
// code (err_controlvm_not_running_5.x.txt). The not-running-code rule
// answers as a console that is still there when its machine is already
// off: VBOX_E_INVALID_VM_STATE (err_controlvm_acpipowerbutton_paused_5.0.txt
// words the state as the console names it).
static void not_running(INVOCATION& c, const MACHINE& m) {
    if (c.faults.find("not-running-code")) {
        c.injected = true;
        report_error(c, VBOX_E_INVALID_VM_STATE,
                     std::string("Invalid machine state: ") +
                         console_state(shown_state(m.state, standin_release().number)),
                     "ConsoleWrap", "IConsole");
        return;
    }
    report_complaint(c, "Machine '" + m.name + "' is not currently running");
}

bool MACHINE_EDIT::open(const std::string& key, OPEN_POLICY policy) {
    if (!load_registered(reg_, key, m_)) {
        if (c_) not_found_machine(*c_, key);
        return false;
    }
    // Leaves before settle(), so finish_transient() judges the state exactly as it was stored.
    if (policy == OPEN_AS_STORED) return true;
    // A settled state is stored at once, whatever the command does next, so
    // that the next command finds it settled and notes nothing again.
    MACHINE_STATE before = m_.state;
    // The old state is copied first because settle() changes m_, and the change is logged only
    // once it has been stored.
    if (settle(m_)) {
        if (!commit()) return false;
        log_state_change(before);
    }
    // Tested after settling: a machine stored as running whose process has gone is aborted by now,
    // so OPEN_STOPPED accepts it and OPEN_RUNNING refuses it.
    if (policy == OPEN_STOPPED && state_has_process(m_.state)) {
        if (c_) report_session_locked(*c_, m_.name);
        return false;
    }
    if (policy == OPEN_RUNNING && !state_has_process(m_.state)) {
        if (c_) not_running(*c_, m_);
        return false;
    }
    return true;
}

bool MACHINE_EDIT::commit() {
    return commit_machine(m_);
}

void MACHINE_EDIT::commit_with_registry() {
    commit();
    commit_registry();
}

void MACHINE_EDIT::log_state_change(MACHINE_STATE from) const {
    svc_log_state_change(home_, reg_, m_, from);
}

bool read_machine(INVOCATION& c, const std::string& key, MACHINE& m) {
    REGISTRY reg = load_registry(c.home);
    if (!load_registered(reg, key, m)) {
        not_found_machine(c, key);
        return false;
    }
    return true;
}

void finish_transient(const std::string& home, const std::string& uuid, STATE_EVENT done, int* pid, long long* start) {
    FAULT_RULES faults;
    faults.load(home);
    usleep(static_cast<useconds_t>(transient_seconds(faults, TRANSIENT_SECONDS) * 1e6));
    MACHINE_EDIT edit(home, uuid);
    if (!edit.opened()) return;
    MACHINE& m = edit.machine();
    MACHINE_STATE from = m.state, to;
    if (!next_state(from, done, to)) return;
    int old_pid = m.pid;
    long long old_start = m.pid_start;
    move_state(m, done);
    edit.commit();
    edit.log_state_change(from);
    if (!state_has_process(to) && pid && start) {
        kill(old_pid, SIGCONT);
        *pid = old_pid;
        *start = old_start;
    }
}

}  // namespace vbox
