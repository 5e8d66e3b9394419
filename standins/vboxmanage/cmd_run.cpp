// startvm and controlvm: the VM process is started, controlled and stopped.
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "lib/util.h"
#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/vm_process.h"

namespace vbox {

// Seconds a command waits for a VM process to start or to end.
static const double START_WAIT_SECONDS = 15;
static const double STOP_WAIT_SECONDS = 5;

// Waits, without the lock, until `done` holds for the machine's file or the
// time is up. True when it held.
static bool wait_for(const std::string& cfg, double seconds, const std::function<bool(const MACHINE&)>& done) {
    double deadline = dtime_monotonic() + seconds;
    for (;;) {
        MACHINE m;
        if (!load_machine(cfg, m) || done(m)) return true;
        if (dtime_monotonic() > deadline) return false;
        usleep(10000);
    }
}

// Waits for the VM process to end; kills it when it does not.
static void await_exit(int pid, long long start) {
    double deadline = dtime_monotonic() + STOP_WAIT_SECONDS;
    while (!process_gone(pid, start)) {
        if (dtime_monotonic() > deadline) {
            kill(pid, SIGKILL);
            deadline = dtime_monotonic() + STOP_WAIT_SECONDS;
        }
        usleep(10000);
    }
}

// ---- startvm ----------------------------------------------------------------

// Every medium the machine names must be there before its VM process starts.
// False when one is missing (the answer is given).
static bool check_media(INVOCATION& c, const MACHINE& m) {
    for (const ATTACHMENT& a : m.attachments) {
        if (!a.path.empty() && !file_exists(a.path)) {
            return fail(c, VBOX_E_FILE_ERROR,
                        "Could not open the medium '" + a.path +
                            "'. VD: error VERR_FILE_NOT_FOUND "
                            "opening image file '" +
                            a.path + "' (VERR_FILE_NOT_FOUND)",
                        "MediumWrap", "IMedium");
        }
    }
    return true;
}

// Under the lock: starts the VM process and records it, so the machine is
// starting (or restoring) when the lock is released. `start_error` is the
// VERR_ name the power-up is to fail with, or empty. False when the machine
// cannot start (the answer is given); else `cfg` is its settings file.
static bool launch(INVOCATION& c, const std::string& start_error, bool pid_line, std::string& cfg) {
    MACHINE_EDIT edit(c, c.args[0]);
    if (!edit.opened()) return false;
    MACHINE& m = edit.machine();
    if (state_has_process(m.state)) {
        edit.commit();
        return fail(c, VBOX_E_INVALID_OBJECT_STATE,
                    "The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)",
                    "MachineWrap", "IMachine");
    }
    if (!check_media(c, m)) return false;
    int go_fd = -1;
    int pid = spawn_vm_process(c.home, m.uuid, start_error, pid_line, go_fd);
    if (pid <= 0) {
        return fail(c, NS_ERROR_FAILURE, "Failed to start the VM process for '" + m.name + "'", "MachineWrap",
                    "IMachine");
    }
    MACHINE_STATE from = m.state;
    // Only a saved machine resumes its guest; any other boots it afresh.
    if (from != STATE_SAVED) m.guest = GUEST_PROGRESS();
    move_state(m, EVENT_START);
    m.pid = pid;
    m.pid_start = process_start_ticks(pid);
    m.started_at = now_seconds();
    m.tx_bytes = m.rx_bytes = 0;
    edit.commit();
    release_vm_process(go_fd);
    edit.log_service(format("Spawned VM process %d for machine '%s' {%s}", pid, m.name.c_str(), m.uuid.c_str()));
    edit.log_state_change(from);
    cfg = m.cfg_path;
    c.out += "Waiting for VM \"" + m.name + "\" to power on...\n";
    return true;
}

void cmd_startvm(INVOCATION& c) {
    if (!need_args(c, 1, "startvm <uuid|vmname> [--type gui|sdl|headless|separate]")) return;
    for (size_t i = 1; i < c.args.size(); i++) {
        if (c.args[i] == "--type" && i + 1 < c.args.size() &&
            one_of(c.args[i + 1], {"gui", "sdl", "headless", "separate"})) {
            ++i;  // there is no display here: every type runs headless
        } else {
            return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
        }
    }
    // Fault rules take their own lock, so they are read before ours.
    const FAULT_RULE* start_error = c.faults.fire(c.home, "start-error", "startvm", "");
    std::string error_name = start_error ? start_error->opt("name", "VERR_VMX_NO_VMX") : "";
    bool pid_line = c.faults.find("no-process-id") == nullptr;

    std::string cfg;
    if (!launch(c, error_name, pid_line, cfg)) return;
    bool booted = wait_for(cfg, START_WAIT_SECONDS,
                           [](const MACHINE& x) { return !state_accepts(effective_state(x), EVENT_BOOTED); });
    MACHINE m;
    if (!load_machine(cfg, m)) return not_found_machine(c, c.args[0]);
    if (!booted || !state_has_process(effective_state(m))) {
        std::string why = start_error ? error_name : std::string("an unexpected end of the VM process");
        return report_error(c, NS_ERROR_FAILURE,
                            "The virtual machine '" + m.name +
                                "' has terminated unexpectedly during startup "
                                "because of " +
                                why + ". More details may be available in '" + m.log_path() + "'",
                            "MachineWrap", "IMachine");
    }
    c.out += "VM \"" + m.name + "\" has been successfully started.\n";
}

// ---- controlvm --------------------------------------------------------------

// What a controlvm leaves to do once the lock is released.
struct AFTER_CONTROL {
    bool finish_save = false;  // end "saving" after the transient time
    int pid = 0;               // a VM process to wait for, 0: none
    long long pid_start = 0;   // and its start ticks
};

// False when the words are refused (the answer is given); `cap` is the
// cpuexecutioncap value.
static bool read_controlvm_args(INVOCATION& c, long& cap) {
    if (!need_args(c, 2, "controlvm <uuid|vmname> pause|resume|poweroff|savestate|cpuexecutioncap <n> ..."))
        return false;
    const std::string& verb = c.args[1];
    if (verb == "cpuexecutioncap") {
        if (c.args.size() != 3 || !parse_int(c.args[2], cap) || cap < 1 || cap > 100) {
            return refuse(c, "Invalid cpuexecutioncap argument, must be 1..100");
        }
        return true;
    }
    if (verb == "setlinkstate1") {
        if (c.args.size() != 3 || !is_on_off(c.args[2])) return refuse(c, "Invalid setlinkstate1 argument");
        return true;
    }
    if (!one_of(verb, {"pause", "resume", "poweroff", "savestate", "reset"})) {
        return refuse(c, "Invalid parameter '" + verb + "'");
    }
    if (c.args.size() > 2) return refuse(c, "Invalid parameter '" + c.args[2] + "'");
    return true;
}

static bool refuse_state(INVOCATION& c, const MACHINE& m) {
    return fail(c, VBOX_E_INVALID_VM_STATE, std::string("Invalid machine state: ") + human_state(m.state),
                "ConsoleWrap", "IConsole");
}

// The VM process stops with the machine: SIGSTOP, so it burns no CPU.
static bool control_pause(INVOCATION& c, MACHINE& m) {
    if (!move_state(m, EVENT_PAUSE)) return refuse_state(c, m);
    kill(m.pid, SIGSTOP);
    vm_log(m, "Changing the VM state from 'RUNNING' to 'SUSPENDED'\n");
    return true;
}

static bool control_resume(INVOCATION& c, MACHINE& m) {
    if (!move_state(m, EVENT_RESUME)) return refuse_state(c, m);
    vm_log(m, "Changing the VM state from 'SUSPENDED' to 'RUNNING'\n");
    kill(m.pid, SIGCONT);
    return true;
}

// The VM process leaves at its next tick; the command waits for it.
static void control_poweroff(MACHINE& m, AFTER_CONTROL& after) {
    vm_log(m, std::string("Changing the VM state from '") + state_text(m.state) +
                  "' to 'POWERING_OFF'\n"
                  "Changing the VM state from 'POWERING_OFF' to 'OFF'\n");
    after.pid = m.pid;
    after.pid_start = m.pid_start;
    move_state(m, EVENT_POWER_OFF);
}

// The machine shows "saving" for a while, then saved; the keep-saving fault
// rule leaves it saving for good.
static void control_savestate(INVOCATION& c, MACHINE& m, AFTER_CONTROL& after) {
    vm_log(m, std::string("Changing the VM state from '") + state_text(m.state) + "' to 'SAVING'\n");
    move_state(m, EVENT_SAVE);
    if (c.faults.find("keep-saving"))
        c.injected = true;
    else
        after.finish_save = true;
}

// Carries out the verb on a machine with a VM process. False when the
// command ends here and stores nothing: an error (the answer is given), or
// the no-poweroff fault rule, which answers success and changes nothing.
static bool apply_control(INVOCATION& c, MACHINE& m, const std::string& verb, long cap, AFTER_CONTROL& after) {
    if (verb == "pause") return control_pause(c, m);
    if (verb == "resume") return control_resume(c, m);
    if (verb == "cpuexecutioncap") {
        m.settings["cpuexecutioncap"] = format("%ld", cap);
        vm_log(m, format("CPU execution cap set to %ld%%\n", cap));
    } else if (verb == "setlinkstate1") {
        m.settings["cableconnected1"] = c.args[2];
    } else if (verb == "reset") {
        vm_log(m, "Resetting the VM\n");
    } else if (verb == "poweroff") {
        c.out += PROGRESS;
        if (c.faults.find("no-poweroff")) {
            c.injected = true;
            return false;
        }
        control_poweroff(m, after);
    } else if (verb == "savestate") {
        c.out += PROGRESS;
        control_savestate(c, m, after);
    }
    return true;
}

void cmd_controlvm(INVOCATION& c) {
    long cap = 0;
    if (!read_controlvm_args(c, cap)) return;

    AFTER_CONTROL after;
    std::string uuid;
    {
        MACHINE_EDIT edit(c, c.args[0], OPEN_RUNNING);
        if (!edit.opened()) return;
        MACHINE& m = edit.machine();
        MACHINE_STATE from = m.state;
        if (!apply_control(c, m, c.args[1], cap, after)) return;
        edit.commit();
        if (m.state != from) edit.log_state_change(from);
        // A stopped process must run again to see its new state and leave.
        if (after.pid) kill(after.pid, SIGCONT);
        uuid = m.uuid;
    }
    if (after.finish_save) finish_transient(c.home, uuid, EVENT_SAVED, &after.pid, &after.pid_start);
    if (after.pid) await_exit(after.pid, after.pid_start);
}

}  // namespace vbox
