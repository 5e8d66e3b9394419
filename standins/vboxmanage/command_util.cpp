// What the subcommands share; see command_util.h.
#include "standins/vboxmanage/command_util.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "standins/vboxmanage/store.h"

namespace vbox {

bool parse_int(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

bool is_on_off(const std::string& s) {
    return s == "on" || s == "off";
}

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (s == w) return true;
    }
    return false;
}

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

bool storable(INVOCATION& c, const std::string& what, const std::string& value) {
    if (value.find_first_of("|\n") != std::string::npos) {
        report_syntax(c, "Invalid character in " + what + " '" + value + "'");
        return false;
    }
    return true;
}

void not_found_machine(INVOCATION& c, const std::string& key) {
    report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a registered machine named '" + key + "'",
                 "VirtualBoxWrap", "IVirtualBox");
}

bool open_machine(INVOCATION& c, REGISTRY& reg, const std::string& key, MACHINE& m) {
    REGISTERED_MACHINE* rm = reg.find_machine(key);
    if (!rm || !load_machine(rm->cfg, m)) {
        not_found_machine(c, key);
        return false;
    }
    return true;
}

bool open_stopped_machine(INVOCATION& c, REGISTRY& reg, const std::string& key, MACHINE& m) {
    if (!open_machine(c, reg, key, m)) return false;
    settle(m);
    if (state_has_process(m.state)) {
        report_session_locked(c, m.name);
        return false;
    }
    return true;
}

void store(INVOCATION& c, const MACHINE& m) {
    if (!save_machine(m)) {
        report_error(c, VBOX_E_FILE_ERROR, "Could not save the settings file '" + m.cfg_path + "'", "MachineWrap",
                     "IMachine");
    }
}

void store(INVOCATION& c, const REGISTRY& reg) {
    if (!save_registry(c.home, reg)) {
        report_error(c, VBOX_E_FILE_ERROR, "Could not save the registry in '" + state_dir(c.home) + "'",
                     "VirtualBoxWrap", "IVirtualBox");
    }
}

bool need_args(INVOCATION& c, size_t n, const char* usage) {
    if (c.args.size() < n) {
        report_syntax(c, std::string("Not enough parameters. Usage: VBoxManage ") + usage);
        return false;
    }
    return true;
}

void log_state_change(const std::string& home, const REGISTRY& reg, const MACHINE& m, MACHINE_STATE from) {
    svc_log(home, reg,
            format("Machine '%s' {%s}: state '%s' -> '%s'", m.name.c_str(), m.uuid.c_str(), state_text(from),
                   state_text(m.state)));
}

// Seconds a machine shows a transient state ("saving", "livesnapshotting").
static const double TRANSIENT_SECONDS = 0.2;

void finish_transient(const std::string& home, const std::string& uuid, STATE_EVENT done, int* pid, long long* start) {
    usleep(static_cast<useconds_t>(TRANSIENT_SECONDS * 1e6));
    STATE_LOCK lock(home);
    REGISTRY reg = load_registry(home);
    REGISTERED_MACHINE* rm = reg.find_machine(uuid);
    MACHINE m;
    MACHINE_STATE to;
    if (!rm || !load_machine(rm->cfg, m) || !next_state(m.state, done, to)) return;
    MACHINE_STATE from = m.state;
    int old_pid = m.pid;
    long long old_start = m.pid_start;
    vm_log(m, std::string("Changing the VM state from '") + state_text(from) + "' to '" + state_text(to) + "'\n");
    move_state(m, done);
    save_machine(m);
    log_state_change(home, reg, m, from);
    if (!state_has_process(to) && pid && start) {
        kill(old_pid, SIGCONT);
        *pid = old_pid;
        *start = old_start;
    }
}

void forget_inaccessible(REGISTRY& reg, const std::string& name) {
    std::vector<std::string> gone;
    for (const REGISTERED_MACHINE& rm : reg.machines) {
        if (rm.name == name && !file_exists(rm.cfg)) gone.push_back(rm.uuid);
    }
    for (const std::string& u : gone) reg.remove_machine(u);
}

std::string medium_kind(const std::string& attach_type) {
    if (attach_type == "dvddrive") return "dvd";
    if (attach_type == "fdd") return "floppy";
    return "disk";
}

void not_running(INVOCATION& c, const MACHINE& m) {
    report_error(c, VBOX_E_INVALID_VM_STATE, "Machine '" + m.name + "' is not currently running", "ConsoleWrap",
                 "IConsole");
}

}  // namespace vbox
