// startvm and controlvm: the VM process is started, controlled and stopped.
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/vm_process.h"

namespace vbox {

// Seconds a command waits for a VM process to start or to end.
static const double START_WAIT_SECONDS = 15;
static const double STOP_WAIT_SECONDS = 5;

// Waits, without the lock, until `done` holds for the machine's file or the
// time is up. True when it held.
static bool wait_for(const std::string& cfg, double seconds, const std::function<bool(const MACHINE&)>& done) {
    double deadline = monotonic_seconds() + seconds;
    for (;;) {
        MACHINE m;
        if (!load_machine(cfg, m) || done(m)) return true;
        if (monotonic_seconds() > deadline) return false;
        usleep(10000);
    }
}

// Waits for the VM process to end; kills it when it does not.
static void await_exit(int pid, long long start) {
    double deadline = monotonic_seconds() + STOP_WAIT_SECONDS;
    while (!process_gone(pid, start)) {
        if (monotonic_seconds() > deadline) {
            kill(pid, SIGKILL);
            deadline = monotonic_seconds() + STOP_WAIT_SECONDS;
        }
        usleep(10000);
    }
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
    bool pid_line = c.faults.find("no-process-id") == nullptr;

    std::string cfg;
    {
        STATE_LOCK lock(c.home);
        REGISTRY reg = load_registry(c.home);
        MACHINE m;
        if (!open_machine(c, reg, c.args[0], m)) return;
        settle(m);
        if (state_has_process(m.state)) {
            store(c, m);
            return report_error(
                c, VBOX_E_INVALID_OBJECT_STATE,
                "The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)",
                "MachineWrap", "IMachine");
        }
        for (const ATTACHMENT& a : m.attachments) {
            if (!a.path.empty() && !file_exists(a.path)) {
                return report_error(c, VBOX_E_FILE_ERROR,
                                    "Could not open the medium '" + a.path +
                                        "'. VD: error VERR_FILE_NOT_FOUND "
                                        "opening image file '" +
                                        a.path + "' (VERR_FILE_NOT_FOUND)",
                                    "MediumWrap", "IMedium");
            }
        }
        int go_fd = -1;
        int pid = spawn_vm_process(c.home, m.uuid, start_error ? start_error->opt("name", "VERR_VMX_NO_VMX") : "",
                                   pid_line, go_fd);
        if (pid <= 0) {
            return report_error(c, NS_ERROR_FAILURE, "Failed to start the VM process for '" + m.name + "'",
                                "MachineWrap", "IMachine");
        }
        MACHINE_STATE from = m.state;
        // Only a saved machine resumes its guest; any other boots it afresh.
        if (from != STATE_SAVED) m.guest = GUEST_PROGRESS();
        move_state(m, EVENT_START);
        m.pid = pid;
        m.pid_start = process_start_ticks(pid);
        m.started_at = now_seconds();
        m.tx_bytes = m.rx_bytes = 0;
        store(c, m);
        release_vm_process(go_fd);
        svc_log(c.home, reg,
                format("Spawned VM process %d for machine '%s' {%s}", pid, m.name.c_str(), m.uuid.c_str()));
        log_state_change(c.home, reg, m, from);
        cfg = m.cfg_path;
        c.out += "Waiting for VM \"" + m.name + "\" to power on...\n";
    }
    MACHINE m;
    bool settled = wait_for(cfg, START_WAIT_SECONDS,
                            [](const MACHINE& x) { return !state_accepts(effective_state(x), EVENT_BOOTED); });
    if (!load_machine(cfg, m)) return not_found_machine(c, c.args[0]);
    if (!settled || !state_has_process(effective_state(m))) {
        std::string why = start_error ? start_error->opt("name", "VERR_VMX_NO_VMX")
                                      : std::string("an unexpected end of the VM process");
        return report_error(c, NS_ERROR_FAILURE,
                            "The virtual machine '" + m.name +
                                "' has terminated unexpectedly during startup "
                                "because of " +
                                why + ". More details may be available in '" + m.log_path() + "'",
                            "MachineWrap", "IMachine");
    }
    c.out += "VM \"" + m.name + "\" has been successfully started.\n";
}

void cmd_controlvm(INVOCATION& c) {
    if (!need_args(c, 2, "controlvm <uuid|vmname> pause|resume|poweroff|savestate|cpuexecutioncap <n> ...")) return;
    const std::string& verb = c.args[1];
    long cap = 0;
    if (verb == "cpuexecutioncap") {
        if (c.args.size() != 3 || !parse_int(c.args[2], cap) || cap < 1 || cap > 100) {
            return report_syntax(c, "Invalid cpuexecutioncap argument, must be 1..100");
        }
    } else if (verb == "setlinkstate1") {
        if (c.args.size() != 3 || !is_on_off(c.args[2])) return report_syntax(c, "Invalid setlinkstate1 argument");
    } else if (one_of(verb, {"pause", "resume", "poweroff", "savestate", "reset"})) {
        if (c.args.size() > 2) return report_syntax(c, "Invalid parameter '" + c.args[2] + "'");
    } else {
        return report_syntax(c, "Invalid parameter '" + verb + "'");
    }

    bool keep_saving = c.faults.find("keep-saving") != nullptr;
    bool no_poweroff = c.faults.find("no-poweroff") != nullptr;
    int wait_pid = 0;
    long long wait_start = 0;
    bool saving = false;
    std::string uuid;
    {
        STATE_LOCK lock(c.home);
        REGISTRY reg = load_registry(c.home);
        MACHINE m;
        if (!open_machine(c, reg, c.args[0], m)) return;
        settle(m);
        MACHINE_STATE from = m.state;
        if (!state_has_process(m.state)) {
            store(c, m);
            return not_running(c, m);
        }
        if (verb == "pause") {
            if (!move_state(m, EVENT_PAUSE)) {
                return report_error(c, VBOX_E_INVALID_VM_STATE,
                                    std::string("Invalid machine state: ") + human_state(m.state), "ConsoleWrap",
                                    "IConsole");
            }
            kill(m.pid, SIGSTOP);
            vm_log(m, "Changing the VM state from 'RUNNING' to 'SUSPENDED'\n");
        } else if (verb == "resume") {
            if (!move_state(m, EVENT_RESUME)) {
                return report_error(c, VBOX_E_INVALID_VM_STATE,
                                    std::string("Invalid machine state: ") + human_state(m.state), "ConsoleWrap",
                                    "IConsole");
            }
            vm_log(m, "Changing the VM state from 'SUSPENDED' to 'RUNNING'\n");
            kill(m.pid, SIGCONT);
        } else if (verb == "cpuexecutioncap") {
            m.settings["cpuexecutioncap"] = format("%ld", cap);
            vm_log(m, format("CPU execution cap set to %ld%%\n", cap));
        } else if (verb == "setlinkstate1") {
            m.settings["cableconnected1"] = c.args[2];
        } else if (verb == "reset") {
            vm_log(m, "Resetting the VM\n");
        } else if (verb == "poweroff") {
            c.out += PROGRESS;
            if (no_poweroff) {
                c.injected = true;
                return;  // the answer is success, the machine keeps running
            }
            vm_log(m, std::string("Changing the VM state from '") + state_text(from) +
                          "' to 'POWERING_OFF'\n"
                          "Changing the VM state from 'POWERING_OFF' to 'OFF'\n");
            wait_pid = m.pid;
            wait_start = m.pid_start;
            move_state(m, EVENT_POWER_OFF);
        } else if (verb == "savestate") {
            c.out += PROGRESS;
            vm_log(m, std::string("Changing the VM state from '") + state_text(from) + "' to 'SAVING'\n");
            move_state(m, EVENT_SAVE);
            if (keep_saving)
                c.injected = true;  // and it stays "saving"
            else
                saving = true;
        }
        store(c, m);
        if (m.state != from) log_state_change(c.home, reg, m, from);
        // A stopped process must run again to see its new state and leave.
        if (wait_pid) kill(wait_pid, SIGCONT);
        uuid = m.uuid;
    }
    if (saving) {
        finish_transient(c.home, uuid, EVENT_SAVED, &wait_pid, &wait_start);
    }
    if (wait_pid) await_exit(wait_pid, wait_start);
}

}  // namespace vbox
