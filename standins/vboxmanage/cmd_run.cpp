// startvm and controlvm: the VM process is started, controlled and stopped.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "lib/clock.h"
#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/nat_rules.h"
#include "standins/vboxmanage/power_up_errors.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"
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

// Longest a slow-poweroff rule keeps a machine stopping, seconds.
static const double MAX_STOPPING_SECONDS = 60;

// Waits for the VM process to end, `extra` seconds longer than usual; kills
// it when it does not.
static void await_exit(int pid, long long start, double extra = 0) {
    double deadline = dtime_monotonic() + STOP_WAIT_SECONDS + extra;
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
// starting (or restoring) when the lock is released. False when the machine
// cannot start (the answer is given); else `cfg` is its settings file.
static bool launch(INVOCATION& c, const VM_START& how, std::string& cfg) {
    MACHINE_EDIT edit(c, c.args[0]);
    if (!edit.opened()) return false;
    MACHINE& m = edit.machine();
    if (state_has_process(m.state)) {
        return fail(c, VBOX_E_INVALID_OBJECT_STATE,
                    "The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)",
                    "MachineWrap", "IMachine");
    }
    if (!check_media(c, m)) return false;
    int go_fd = -1;
    int pid = spawn_vm_process(c.home, m.uuid, how, go_fd);
    if (pid <= 0) {
        return fail(c, NS_ERROR_FAILURE, "Failed to start the VM process for '" + m.name + "'", "MachineWrap",
                    "IMachine");
    }
    MACHINE_STATE from = m.state;
    move_state(m, EVENT_START);
    // Only a machine with a saved state restores its guest; any other boots
    // it afresh.
    if (m.state != STATE_RESTORING) m.guest = GUEST_PROGRESS();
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

std::string syntax_startvm() {
    return syntax_text("startvm", {"<uuid|vmname> [--type gui|sdl|headless|separate]"});
}

// The fault rules that shape the VM process, read before the lock is taken
// (they take it themselves). restore-crash applies only to a machine that
// will restore a saved state. A host without hardware virtualization fails
// every power-up; without the kernel driver the VM process dies at once.
// The remote desktop is not available without the extension pack that
// brings it, before 7.2.6 moved it into the base package.
static VM_START start_faults(INVOCATION& c, unsigned& exit_code) {
    VM_START how;
    if (const FAULT_RULE* r = c.faults.fire(c.home, "start-error", "startvm", "")) {
        how.start_error = r->opt("name", NO_HWVIRT_STATUS);
        how.start_form = r->opt("form");
    } else if (const FAULT_RULE* h = c.faults.find("no-hwvirt")) {
        how.start_error = h->opt("name", NO_HWVIRT_STATUS);
    }
    exit_code = 1;
    if (const FAULT_RULE* r = c.faults.fire(c.home, "start-crash", "startvm", "")) {
        how.crash_on_start = true;
        exit_code = static_cast<unsigned>(strtoll(r->opt("exit", "1").c_str(), nullptr, 0));
    }
    if (c.no_driver) how.crash_on_start = true;
    how.vrde_unavailable = c.faults.find("vrde-unavailable") != nullptr ||
                           (c.faults.find("no-extpack") != nullptr && !standin_release().at_least(V7_2_6));
    how.pid_line = c.faults.find("no-process-id") == nullptr;
    MACHINE stored;
    REGISTRY reg = load_registry(c.home);
    MACHINE_STATE start_to;
    if (load_registered(reg, c.args[0], stored) && next_state(effective_state(stored), EVENT_START, start_to) &&
        start_to == STATE_RESTORING) {
        how.crash_on_restore = c.faults.fire(c.home, "restore-crash", "startvm", "") != nullptr;
    }
    return how;
}

void cmd_startvm(INVOCATION& c) {
    if (!need_args(c, 1)) return;
    for (size_t i = 1; i < c.args.size(); i++) {
        bool has_value = i + 1 < c.args.size();
        if (c.args[i] == "--type" && has_value && one_of(c.args[i + 1], {"gui", "sdl", "headless", "separate"})) {
            ++i;  // there is no display here: every type runs headless
        } else {
            bad_word(c, c.args[i], has_value);
            return;
        }
    }
    unsigned exit_code = 1;
    VM_START how = start_faults(c, exit_code);
    std::string cfg;
    if (!launch(c, how, cfg)) return;
    bool booted = wait_for(cfg, START_WAIT_SECONDS,
                           [](const MACHINE& x) { return !state_accepts(effective_state(x), EVENT_BOOTED); });
    MACHINE m;
    if (!load_machine(cfg, m)) return not_found_machine(c, c.args[0]);
    if (!how.start_error.empty()) {
        // The power-up's own error, as the console reports it
        // (err_startvm_svm_disabled.txt).
        return report_error(c, NS_ERROR_FAILURE, power_up_message(how.start_error, how.start_form), "ConsoleWrap",
                            "IConsole", FROM_PROGRESS);
    }
    if (!booted || !state_has_process(effective_state(m))) {
        // The process's exit status in decimal and in eight hexadecimal
        // digits at most (err_startvm_exitcode_0x1_win.txt,
        // err_startvm_hardening_0xc0000005_6.0.6_win.txt).
        return report_error(c, NS_ERROR_FAILURE,
                            format("The virtual machine '%s' has terminated unexpectedly during startup with exit "
                                   "code %d (0x%x).  More details may be available in '%s'",
                                   m.name.c_str(), static_cast<int>(exit_code), exit_code, m.log_path().c_str()),
                            "MachineWrap", "IMachine", FROM_PROGRESS);
    }
    c.out += "VM \"" + m.name + "\" has been successfully started.\n";
}

// ---- controlvm --------------------------------------------------------------

// What a controlvm leaves to do once the lock is released.
struct AFTER_CONTROL {
    bool finish_save = false;  // end "saving" after the transient time
    int pid = 0;               // a VM process to wait for, 0: none
    long long pid_start = 0;   // and its start ticks
    double extra_wait = 0;     // seconds the process may take beyond the usual
};

std::string syntax_controlvm() {
    return syntax_text("controlvm", {"<uuid|vmname>", "pause|resume|reset|poweroff|savestate|acpipowerbutton|",
                                     "setlinkstate1 on|off |", std::string("natpf1 ") + NAT_RULE_SYNTAX + " |",
                                     "natpf1 delete <rulename> |", "cpuexecutioncap <1-100>"});
}

// The words after the verb, checked.
struct CONTROLVM_ARGS {
    long cap = 0;         // cpuexecutioncap
    std::string rule;     // natpf1: the rule to add
    std::string deleted;  // natpf1 delete: the rule's name
};

// False when the words are refused (the answer is given).
static bool read_controlvm_args(INVOCATION& c, CONTROLVM_ARGS& a) {
    if (!need_args(c, 2)) return false;
    const std::string& verb = c.args[1];
    if (verb == "cpuexecutioncap") {
        if (c.args.size() != 3 || !parse_int(c.args[2], a.cap) || a.cap < 1 || a.cap > 100) {
            return refuse(c, "Invalid cpuexecutioncap argument, must be 1..100");
        }
        return true;
    }
    if (verb == "setlinkstate1") {
        if (c.args.size() != 3 || !is_on_off(c.args[2])) return refuse(c, "Invalid setlinkstate1 argument");
        return true;
    }
    if (verb == "natpf1") {
        std::string why;
        if (c.args.size() == 4 && c.args[2] == "delete") {
            a.deleted = c.args[3];
            return true;
        }
        if (c.args.size() != 3) return refuse(c, "Not enough parameters");
        a.rule = c.args[2];
        if (!valid_nat_rule(a.rule, why)) return refuse(c, "Invalid NAT rule '" + a.rule + "': " + why);
        return storable(c, "rule", a.rule);
    }
    if (!one_of(verb, {"pause", "resume", "poweroff", "savestate", "reset", "acpipowerbutton"})) {
        return bad_word(c, verb, false);
    }
    if (c.args.size() > 2) return bad_word(c, c.args[2], false);
    return true;
}

// A console that cannot do what it was asked in the machine's state, the
// state in the console's words (err_controlvm_acpipowerbutton_paused_5.0.txt).
static bool refuse_state(INVOCATION& c, const MACHINE& m) {
    return fail(c, VBOX_E_INVALID_VM_STATE,
                std::string("Invalid machine state: ") + console_state(shown_state(m.state, standin_release().number)),
                "ConsoleWrap", "IConsole");
}

// The VM process stops with the machine: SIGSTOP, so it burns no CPU.
static bool control_pause(INVOCATION& c, MACHINE& m) {
    if (!move_state(m, EVENT_PAUSE)) return refuse_state(c, m);
    kill(m.pid, SIGSTOP);
    return true;
}

static bool control_resume(INVOCATION& c, MACHINE& m) {
    if (!move_state(m, EVENT_RESUME)) return refuse_state(c, m);
    kill(m.pid, SIGCONT);
    return true;
}

// The machine is stopping until its VM process has powered it off, at its
// next tick or, under the slow-poweroff rule, after the rule's seconds; the
// command waits for the process to leave. A machine that is already
// stopping refuses a second power-off.
static bool control_poweroff(INVOCATION& c, MACHINE& m, AFTER_CONTROL& after) {
    if (!state_accepts(m.state, EVENT_POWER_OFF)) return refuse_state(c, m);
    double hold = 0;
    if (const FAULT_RULE* r = c.faults.find("slow-poweroff")) {
        hold = atof(r->opt("seconds", "1").c_str());
        if (!(hold >= 0)) hold = 0;
        if (hold > MAX_STOPPING_SECONDS) hold = MAX_STOPPING_SECONDS;
        c.injected = true;
    }
    after.pid = m.pid;
    after.pid_start = m.pid_start;
    after.extra_wait = hold;
    // As vboxlog_host_memory_low_4.2_win_full_tail.log begins its power-off.
    vm_log(m, "Console::powerDown(): A request to power off the VM has been issued (mMachineState=Stopping, "
              "InUninit=0)\n");
    m.stopping_seconds = hold;
    move_state(m, EVENT_POWER_OFF);
    return true;
}

// The guest hears the power button and powers itself off; the command does
// not wait for it. A paused guest cannot hear it.
static bool control_power_button(INVOCATION& c, MACHINE& m) {
    if (!state_guest_runs(m.state)) return refuse_state(c, m);
    vm_log(m, "Guest requested power off\n");
    move_state(m, EVENT_GUEST_POWER_OFF);
    return true;
}

// The machine shows "saving" for a while, then saved; the keep-saving fault
// rule leaves it saving for good.
static bool control_savestate(INVOCATION& c, MACHINE& m, AFTER_CONTROL& after) {
    if (!move_state(m, EVENT_SAVE)) return refuse_state(c, m);
    if (c.faults.find("keep-saving"))
        c.injected = true;
    else
        after.finish_save = true;
    return true;
}

// Carries out the verb on a machine with a VM process. False when the
// command ends here and stores nothing: an error (the answer is given), or
// the no-poweroff fault rule, which answers success and changes nothing.
static bool apply_control(INVOCATION& c, MACHINE& m, const CONTROLVM_ARGS& a, AFTER_CONTROL& after) {
    const std::string& verb = c.args[1];
    if (verb == "pause") return control_pause(c, m);
    if (verb == "resume") return control_resume(c, m);
    if (verb == "natpf1") return a.rule.empty() ? delete_nat_rule(c, m, a.deleted) : add_nat_rule(c, m, a.rule);
    if (verb == "cpuexecutioncap") {
        m.settings["cpuexecutioncap"] = format("%ld", a.cap);
        vm_log(m, format("CPU execution cap set to %ld%%\n", a.cap));
    } else if (verb == "setlinkstate1") {
        m.settings["cableconnected1"] = c.args[2];
        vm_log(m, std::string("E1000#0: Link is ") + (c.args[2] == "on" ? "up" : "down") + "\n");
    } else if (verb == "reset") {
        vm_log(m, "Resetting the VM\n");
    } else if (verb == "poweroff") {
        if (c.faults.find("no-poweroff")) {
            c.out += PROGRESS;
            c.injected = true;
            return false;
        }
        if (!control_poweroff(c, m, after)) return false;
        c.out += PROGRESS;
    } else if (verb == "acpipowerbutton") {
        return control_power_button(c, m);
    } else if (verb == "savestate") {
        if (!control_savestate(c, m, after)) return false;
        c.out += PROGRESS;
    }
    return true;
}

void cmd_controlvm(INVOCATION& c) {
    CONTROLVM_ARGS args;
    if (!read_controlvm_args(c, args)) return;

    AFTER_CONTROL after;
    std::string uuid;
    {
        MACHINE_EDIT edit(c, c.args[0], OPEN_RUNNING);
        if (!edit.opened()) return;
        MACHINE& m = edit.machine();
        MACHINE_STATE from = m.state;
        if (!apply_control(c, m, args, after)) return;
        edit.commit();
        edit.log_state_change(from);
        // A stopped process must run again to see its new state and leave.
        if (after.pid) kill(after.pid, SIGCONT);
        uuid = m.uuid;
    }
    if (after.finish_save) finish_transient(c.home, uuid, EVENT_SAVED, &after.pid, &after.pid_start);
    if (after.pid) await_exit(after.pid, after.pid_start, after.extra_wait);
}

}  // namespace vbox
