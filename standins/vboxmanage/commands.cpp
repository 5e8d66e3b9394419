// The subcommands of the stand-in; see commands.h and README.md.
#include "standins/vboxmanage/commands.h"

#include <fnmatch.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"
#include "standins/vboxmanage/vm_process.h"

namespace vbox {

static const char* const PROGRESS = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// Seconds a command waits for a VM process to start or to end.
static const double START_WAIT_SECONDS = 15;
static const double STOP_WAIT_SECONDS = 5;

const char* code_name(unsigned code) {
    switch (code) {
        case VBOX_E_OBJECT_NOT_FOUND:
            return "VBOX_E_OBJECT_NOT_FOUND";
        case VBOX_E_INVALID_VM_STATE:
            return "VBOX_E_INVALID_VM_STATE";
        case VBOX_E_FILE_ERROR:
            return "VBOX_E_FILE_ERROR";
        case VBOX_E_INVALID_OBJECT_STATE:
            return "VBOX_E_INVALID_OBJECT_STATE";
        case VBOX_E_OBJECT_IN_USE:
            return "VBOX_E_OBJECT_IN_USE";
        case E_INVALIDARG:
            return "E_INVALIDARG";
        case NS_ERROR_FAILURE:
            return "NS_ERROR_FAILURE";
        case CO_E_SERVER_EXEC_FAILURE:
            return "CO_E_SERVER_EXEC_FAILURE";
        case RPC_S_SERVER_UNAVAILABLE:
            return "RPC_S_SERVER_UNAVAILABLE";
        default:
            return "NS_ERROR_FAILURE";
    }
}

void report_error(INVOCATION& c, unsigned code, const std::string& message, const char* component, const char* iface) {
    c.err += "VBoxManage: error: " + message + "\n";
    c.err += format("VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s\n", code_name(code), code,
                    component, iface);
    c.rc = code;
    c.exit_status = 1;
}

void report_syntax(INVOCATION& c, const std::string& message) {
    c.err += "VBoxManage: error: " + message + "\n";
    c.err += format(
        "VBoxManage: error: Details: code E_INVALIDARG (0x%08x), component VBoxManage, "
        "interface ICommandLine\n",
        E_INVALIDARG);
    c.rc = E_INVALIDARG;
    c.rejected = true;
    c.exit_status = 2;
}

std::string verb_of(const std::string& command, const std::vector<std::string>& args) {
    if (command == "controlvm" || command == "snapshot" || command == "bandwidthctl" || command == "debugvm") {
        return args.size() > 1 ? args[1] : "";
    }
    if (command == "list" || command == "sharedfolder" || command == "closemedium") {
        return args.empty() ? "" : args[0];
    }
    return "";
}

// ---- argument helpers -----------------------------------------------------

static bool parse_int(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return *end == '\0';
}

static bool is_on_off(const std::string& s) {
    return s == "on" || s == "off";
}

static bool one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (s == w) return true;
    }
    return false;
}

// A path as VirtualBox takes it: relative to the caller's working directory.
static std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// Values are stored with '|' as a field separator; a name or path with one
// (or with a line break) is refused rather than stored wrongly.
static bool storable(INVOCATION& c, const std::string& what, const std::string& value) {
    if (value.find_first_of("|\n") != std::string::npos) {
        report_syntax(c, "Invalid character in " + what + " '" + value + "'");
        return false;
    }
    return true;
}

static void not_found_machine(INVOCATION& c, const std::string& key) {
    report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a registered machine named '" + key + "'",
                 "VirtualBoxWrap", "IVirtualBox");
}

// Finds and loads a registered machine; an unreadable settings file (folder
// deleted, file corrupt) makes the machine inaccessible, so not found.
static bool open_machine(INVOCATION& c, REGISTRY& reg, const std::string& key, MACHINE& m) {
    REGISTERED_MACHINE* rm = reg.find_machine(key);
    if (!rm || !load_machine(rm->cfg, m)) {
        not_found_machine(c, key);
        return false;
    }
    return true;
}

void report_session_locked(INVOCATION& c, const std::string& vm) {
    report_error(c, VBOX_E_INVALID_OBJECT_STATE,
                 "The machine '" + vm + "' is already locked for a session (or being unlocked)", "MachineWrap",
                 "IMachine");
}

// open_machine for a change that needs the machine stopped: a machine with a
// VM process is locked by its session.
static bool open_stopped_machine(INVOCATION& c, REGISTRY& reg, const std::string& key, MACHINE& m) {
    if (!open_machine(c, reg, key, m)) return false;
    settle(m);
    if (state_has_process(m.state)) {
        report_session_locked(c, m.name);
        return false;
    }
    return true;
}

// Writes the machine's settings file / the registry; a failure is the
// command's answer.
static void store(INVOCATION& c, const MACHINE& m) {
    if (!save_machine(m)) {
        report_error(c, VBOX_E_FILE_ERROR, "Could not save the settings file '" + m.cfg_path + "'", "MachineWrap",
                     "IMachine");
    }
}

static void store(INVOCATION& c, const REGISTRY& reg) {
    if (!save_registry(c.home, reg)) {
        report_error(c, VBOX_E_FILE_ERROR, "Could not save the registry in '" + state_dir(c.home) + "'",
                     "VirtualBoxWrap", "IVirtualBox");
    }
}

static bool need_args(INVOCATION& c, size_t n, const char* usage) {
    if (c.args.size() < n) {
        report_syntax(c, std::string("Not enough parameters. Usage: VBoxManage ") + usage);
        return false;
    }
    return true;
}

static void log_state_change(const std::string& home, const REGISTRY& reg, const MACHINE& m, const std::string& from) {
    svc_log(
        home, reg,
        format("Machine '%s' {%s}: state '%s' -> '%s'", m.name.c_str(), m.uuid.c_str(), from.c_str(), m.state.c_str()));
}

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

static bool process_gone(int pid, long long start) {
    return pid <= 0 || process_start_ticks(pid) != start;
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

// Seconds a machine shows a transient state ("saving", "livesnapshotting").
static const double TRANSIENT_SECONDS = 0.2;

// Ends a transient state after TRANSIENT_SECONDS: the machine moves from
// `from` to `to` unless another command changed it meanwhile. When `to` has
// no VM process, that process is continued (it may be stopped) and returned
// in pid/start so the caller can wait for it to leave.
static void finish_transient(const std::string& home, const std::string& uuid, const char* from, const char* to,
                             int* pid, long long* start) {
    usleep(static_cast<useconds_t>(TRANSIENT_SECONDS * 1e6));
    STATE_LOCK lock(home);
    REGISTRY reg = load_registry(home);
    REGISTERED_MACHINE* rm = reg.find_machine(uuid);
    MACHINE m;
    if (!rm || !load_machine(rm->cfg, m) || m.state != from) return;
    int old_pid = m.pid;
    long long old_start = m.pid_start;
    vm_log(m, "Changing the VM state from '" + lower(from) + "' to '" + lower(to) + "'\n");
    set_state(m, to);
    save_machine(m);
    log_state_change(home, reg, m, from);
    if (!state_has_process(to) && pid && start) {
        kill(old_pid, SIGCONT);
        *pid = old_pid;
        *start = old_start;
    }
}

// ---- --version, createvm, registervm, unregistervm --------------------------

static void cmd_version(INVOCATION& c) {
    if (const FAULT_RULE* r = c.faults.find("version")) {
        c.out += r->opt("text") + "\n";
        c.injected = true;
        return;
    }
    c.out += STANDIN_VERSION "r" STANDIN_REVISION "\n";
}

// Drops registrations whose settings file is gone, so that a new machine
// of the same name is found first.
static void forget_inaccessible(REGISTRY& reg, const std::string& name) {
    std::vector<std::string> gone;
    for (const REGISTERED_MACHINE& rm : reg.machines) {
        if (rm.name == name && !file_exists(rm.cfg)) gone.push_back(rm.uuid);
    }
    for (const std::string& u : gone) reg.remove_machine(u);
}

static void default_settings(MACHINE& m) {
    const char* defaults[][2] = {
        {"cpus", "1"},
        {"memory", "128"},
        {"acpi", "on"},
        {"ioapic", "on"},
        {"hwvirtex", "on"},
        {"nic1", "none"},
        {"cableconnected1", "on"},
        {"natdnsproxy1", "off"},
        {"cpuexecutioncap", "100"},
        {"vrde", "off"},
        {"usb", "off"},
        {"audio", "none"},
        {"clipboard", "disabled"},
        {"draganddrop", "disabled"},
        {"boot1", "floppy"},
        {"boot2", "dvd"},
        {"boot3", "disk"},
        {"boot4", "none"},
        {"description", ""},
    };
    for (auto& d : defaults) m.settings[d[0]] = d[1];
}

static void cmd_createvm(INVOCATION& c) {
    std::string name, base, ostype = "Other", uuid;
    bool do_register = false;
    for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--name" && has_value)
            name = c.args[++i];
        else if (a == "--basefolder" && has_value)
            base = c.args[++i];
        else if (a == "--ostype" && has_value)
            ostype = c.args[++i];
        else if (a == "--uuid" && has_value)
            uuid = c.args[++i];
        else if (a == "--register")
            do_register = true;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (name.empty()) return report_syntax(c, "Parameter --name is required");
    if (name.find('/') != std::string::npos || !storable(c, "name", name)) {
        if (c.rc == 0) report_syntax(c, "Invalid machine name '" + name + "'");
        return;
    }
    if (ostype.empty()) return report_syntax(c, "Invalid guest OS type ''");
    if (base.empty()) base = c.home + "/Machines";
    base = absolute(base);
    if (!storable(c, "path", base)) return;

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    forget_inaccessible(reg, name);
    MACHINE m;
    m.cfg_path = base + "/" + name + "/" + name + ".vbox";
    if (file_exists(m.cfg_path)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Machine settings file '" + m.cfg_path + "' already exists",
                            "MachineWrap", "IMachine");
    }
    if (do_register && reg.find_machine(name)) {
        return report_error(c, VBOX_E_OBJECT_IN_USE, "A machine named '" + name + "' is already registered",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    m.uuid = uuid.empty() ? make_uuid() : uuid;
    m.name = name;
    m.ostype = ostype;
    m.state_since = now_seconds();
    default_settings(m);
    if (!make_dirs(m.folder()) || !save_machine(m)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Could not create the machine settings file '" + m.cfg_path + "'",
                            "MachineWrap", "IMachine");
    }
    if (reg.service_started == 0) reg.service_started = now_seconds();
    if (do_register) {
        reg.machines.push_back({m.uuid, m.name, m.cfg_path});
        store(c, reg);
        if (c.rc != 0) return;
        svc_log(c.home, reg,
                format("Registered machine '%s' {%s} (%s)", name.c_str(), m.uuid.c_str(), m.cfg_path.c_str()));
        c.out += "Virtual machine '" + name + "' is created and registered.\n";
    } else {
        c.out += "Virtual machine '" + name + "' is created.\n";
    }
    c.out += "UUID: " + m.uuid + "\nSettings file: '" + m.cfg_path + "'\n";
}

static std::string medium_kind(const std::string& attach_type) {
    if (attach_type == "dvddrive") return "dvd";
    if (attach_type == "fdd") return "floppy";
    return "disk";
}

static void cmd_registervm(INVOCATION& c) {
    if (!need_args(c, 1, "registervm <filename>")) return;
    if (c.args.size() > 1) return report_syntax(c, "Invalid parameter '" + c.args[1] + "'");
    std::string path = absolute(c.args[0]);
    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!file_exists(path)) {
        return report_error(c, VBOX_E_FILE_ERROR,
                            "Could not find the machine settings file '" + path + "' (VERR_FILE_NOT_FOUND)",
                            "MachineWrap", "IMachine");
    }
    if (!load_machine(path, m)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Machine settings file '" + path + "' is corrupt or not a machine",
                            "MachineWrap", "IMachine");
    }
    forget_inaccessible(reg, m.name);
    if (REGISTERED_MACHINE* other = reg.find_machine(m.uuid)) {
        return report_error(c, VBOX_E_OBJECT_IN_USE,
                            "Cannot register the machine '" + m.name + "' because a machine with UUID {" + m.uuid +
                                "} already exists (" + other->cfg + ")",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    if (reg.find_machine(m.name)) {
        return report_error(c, VBOX_E_OBJECT_IN_USE, "A machine named '" + m.name + "' is already registered",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    if (reg.service_started == 0) reg.service_started = now_seconds();
    settle(m);  // a settings file left by a process that is gone
    for (ATTACHMENT& a : m.attachments) {
        if (a.path.empty()) continue;
        REGISTERED_MEDIUM* med = reg.find_medium(a.path);
        if (!med) {
            reg.media.push_back(
                {a.medium_uuid.empty() ? make_uuid() : a.medium_uuid, medium_kind(a.type), a.path, m.uuid});
            med = &reg.media.back();
        }
        if (med->owner.empty()) med->owner = m.uuid;
        a.medium_uuid = med->uuid;
    }
    reg.machines.push_back({m.uuid, m.name, path});
    store(c, m);
    store(c, reg);
    svc_log(c.home, reg, format("Registered machine '%s' {%s} (%s)", m.name.c_str(), m.uuid.c_str(), path.c_str()));
}

static void cmd_unregistervm(INVOCATION& c) {
    if (!need_args(c, 1, "unregistervm <uuid|vmname> [--delete]")) return;
    bool del = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        if (c.args[i] == "--delete")
            del = true;
        else
            return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
    }
    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    REGISTERED_MACHINE* rm = reg.find_machine(c.args[0]);
    if (!rm) return not_found_machine(c, c.args[0]);
    MACHINE m;
    bool accessible = load_machine(rm->cfg, m);
    if (accessible) {
        settle(m);
        if (state_has_process(m.state)) {
            return report_error(c, VBOX_E_INVALID_OBJECT_STATE,
                                "Cannot unregister the machine '" + m.name + "' while it is locked", "MachineWrap",
                                "IMachine");
        }
    }
    std::string uuid = rm->uuid, name = rm->name, cfg = rm->cfg;
    // Media attached to the machine are released; with --delete its hard
    // disks are deleted with it, as VirtualBox does.
    for (REGISTERED_MEDIUM& med : reg.media) {
        if (med.owner == uuid) med.owner.clear();
    }
    if (accessible && del) {
        for (const ATTACHMENT& a : m.attachments) {
            if (a.type != "hdd" || a.path.empty()) continue;
            unlink(a.path.c_str());
            if (REGISTERED_MEDIUM* med = reg.find_medium(a.path)) reg.remove_medium(med->uuid);
        }
    }
    reg.remove_machine(uuid);
    store(c, reg);
    if (del) {
        std::string folder = dirname_of(cfg);
        unlink(cfg.c_str());
        unlink((cfg + "-prev").c_str());
        remove_tree(folder + "/Logs");
        remove_tree(folder + "/Snapshots");
        rmdir(folder.c_str());  // only when nothing else is left in it
        c.out += PROGRESS;
    }
    svc_log(
        c.home, reg,
        format("Unregistered machine '%s' {%s}%s", name.c_str(), uuid.c_str(), del ? " and deleted its files" : ""));
}

// ---- modifyvm ---------------------------------------------------------------

enum VALUE_KIND { VALUE_TEXT, VALUE_ON_OFF, VALUE_INT, VALUE_WORDS, VALUE_NAT_RULE, VALUE_PORT };

struct MODIFY_OPTION {
    const char* name;
    VALUE_KIND kind;
    std::initializer_list<const char*> words;
    long min, max;
    bool live;  // may change while the machine runs
};

static const MODIFY_OPTION MODIFY_OPTIONS[] = {
    {"description", VALUE_TEXT, {}, 0, 0, true},
    {"ostype", VALUE_TEXT, {}, 0, 0, false},
    {"cpus", VALUE_INT, {}, 1, 64, false},
    {"memory", VALUE_INT, {}, 4, 2097152, false},
    {"vram", VALUE_INT, {}, 1, 256, false},
    {"acpi", VALUE_ON_OFF, {}, 0, 0, false},
    {"ioapic", VALUE_ON_OFF, {}, 0, 0, false},
    {"pae", VALUE_ON_OFF, {}, 0, 0, false},
    {"hwvirtex", VALUE_ON_OFF, {}, 0, 0, false},
    {"nestedpaging", VALUE_ON_OFF, {}, 0, 0, false},
    {"rtcuseutc", VALUE_ON_OFF, {}, 0, 0, false},
    {"boot1", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0, false},
    {"boot2", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0, false},
    {"boot3", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0, false},
    {"boot4", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0, false},
    {"nic1",
     VALUE_WORDS,
     {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"},
     0,
     0,
     false},
    {"natdnsproxy1", VALUE_ON_OFF, {}, 0, 0, false},
    {"natdnshostresolver1", VALUE_ON_OFF, {}, 0, 0, false},
    {"cableconnected1", VALUE_ON_OFF, {}, 0, 0, true},
    {"nicspeed1", VALUE_INT, {}, 0, 100000000, true},
    {"nicbandwidthgroup1", VALUE_TEXT, {}, 0, 0, false},
    {"natpf1", VALUE_NAT_RULE, {}, 0, 0, false},
    {"usb", VALUE_ON_OFF, {}, 0, 0, false},
    {"usbehci", VALUE_ON_OFF, {}, 0, 0, false},
    {"usbxhci", VALUE_ON_OFF, {}, 0, 0, false},
    {"uart1", VALUE_WORDS, {"off"}, 0, 0, false},
    {"uart2", VALUE_WORDS, {"off"}, 0, 0, false},
    {"lpt1", VALUE_WORDS, {"off"}, 0, 0, false},
    {"lpt2", VALUE_WORDS, {"off"}, 0, 0, false},
    {"audio", VALUE_WORDS, {"none", "null", "oss", "alsa", "pulse", "coreaudio", "dsound", "default"}, 0, 0, false},
    {"clipboard", VALUE_WORDS, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}, 0, 0, false},
    {"draganddrop", VALUE_WORDS, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}, 0, 0, false},
    {"vrde", VALUE_ON_OFF, {}, 0, 0, false},
    {"vrdeextpack", VALUE_TEXT, {}, 0, 0, false},
    {"vrdeauthlibrary", VALUE_TEXT, {}, 0, 0, false},
    {"vrdeauthtype", VALUE_WORDS, {"null", "external", "guest"}, 0, 0, false},
    {"vrdeport", VALUE_PORT, {}, 0, 0, false},
    {"vrdeaddress", VALUE_TEXT, {}, 0, 0, false},
    {"cpuexecutioncap", VALUE_INT, {}, 1, 100, false},
};

static const MODIFY_OPTION* find_modify_option(const std::string& arg) {
    if (!starts_with(arg, "--")) return nullptr;
    std::string name = arg.substr(2);
    for (const MODIFY_OPTION& o : MODIFY_OPTIONS) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

// "name,proto,hostip,hostport,guestip,guestport" with proto tcp or udp.
static bool valid_natpf(const std::string& rule, std::string& why) {
    std::vector<std::string> f = split(rule, ',');
    long port;
    if (f.size() != 6)
        why = "expected six comma-separated fields";
    else if (f[0].empty())
        why = "the rule has no name";
    else if (f[1] != "tcp" && f[1] != "udp")
        why = "protocol must be tcp or udp";
    else if (!parse_int(f[3], port) || port < 1 || port > 65535)
        why = "invalid host port";
    else if (!parse_int(f[5], port) || port < 1 || port > 65535)
        why = "invalid guest port";
    else
        return true;
    return false;
}

static void cmd_modifyvm(INVOCATION& c) {
    if (!need_args(c, 2, "modifyvm <uuid|vmname> <option> <value> ...")) return;
    // Check the whole command line before changing anything.
    struct MODIFY_CHANGE {
        const MODIFY_OPTION* opt;
        std::string value;
        std::string extra;
    };
    std::vector<MODIFY_CHANGE> changes;
    for (size_t i = 1; i < c.args.size(); i++) {
        const MODIFY_OPTION* o = find_modify_option(c.args[i]);
        if (!o) return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
        if (i + 1 >= c.args.size()) return report_syntax(c, "Missing value for '" + c.args[i] + "'");
        MODIFY_CHANGE ch{o, c.args[++i], ""};
        long n;
        switch (o->kind) {
            case VALUE_TEXT:
                if (!storable(c, c.args[i - 1], ch.value)) return;
                break;
            case VALUE_ON_OFF:
                if (!is_on_off(ch.value))
                    return report_syntax(c, "Invalid " + c.args[i - 1] + " argument '" + ch.value + "'");
                break;
            case VALUE_INT:
                if (!parse_int(ch.value, n) || n < o->min || n > o->max) {
                    return report_syntax(c, "Invalid " + c.args[i - 1] + " argument '" + ch.value + "'");
                }
                break;
            case VALUE_WORDS: {
                bool ok = false;
                for (const char* w : o->words) ok = ok || ch.value == w;
                if (!ok) return report_syntax(c, "Invalid " + c.args[i - 1] + " argument '" + ch.value + "'");
                break;
            }
            case VALUE_PORT:
                if (ch.value != "default" && ch.value.find_first_not_of("0123456789,-") != std::string::npos) {
                    return report_syntax(c, "Invalid --vrdeport argument '" + ch.value + "'");
                }
                break;
            case VALUE_NAT_RULE: {
                if (ch.value == "delete") {
                    if (i + 1 >= c.args.size()) return report_syntax(c, "Missing rule name after 'delete'");
                    ch.extra = c.args[++i];
                    break;
                }
                std::string why;
                if (!valid_natpf(ch.value, why) || !storable(c, "rule", ch.value)) {
                    if (c.rc == 0) report_syntax(c, "Invalid NAT rule '" + ch.value + "': " + why);
                    return;
                }
                break;
            }
        }
        changes.push_back(ch);
    }

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[0], m)) return;
    settle(m);
    bool running = state_has_process(m.state);
    for (const MODIFY_CHANGE& ch : changes) {
        if (running && !ch.opt->live) {
            store(c, m);
            return report_session_locked(c, m.name);
        }
    }
    for (const MODIFY_CHANGE& ch : changes) {
        std::string key = ch.opt->name;
        if (ch.opt->kind == VALUE_NAT_RULE) {
            if (!ch.extra.empty()) {
                auto it = std::find_if(m.natpf.begin(), m.natpf.end(),
                                       [&](const std::string& r) { return split(r, ',')[0] == ch.extra; });
                if (it == m.natpf.end()) {
                    return report_error(c, VBOX_E_OBJECT_NOT_FOUND,
                                        "Could not find a NAT rule named '" + ch.extra + "'", "NATEngineWrap",
                                        "INATEngine");
                }
                m.natpf.erase(it);
                continue;
            }
            // VirtualBox refuses two rules on one host port; the rule name may
            // repeat (every rule of the application carries the same one).
            std::vector<std::string> f = split(ch.value, ',');
            for (const std::string& r : m.natpf) {
                std::vector<std::string> g = split(r, ',');
                if (g[1] == f[1] && g[3] == f[3] && g[2] == f[2]) {
                    return report_error(c, E_INVALIDARG, "A NAT rule for host port " + f[3] + " already exists",
                                        "NATEngineWrap", "INATEngine");
                }
            }
            m.natpf.push_back(ch.value);
        } else if (key == "ostype") {
            m.ostype = ch.value;
        } else {
            m.settings[key] = ch.value;
        }
    }
    if (running) vm_log(m, "Settings changed while running\n");
    store(c, m);
}

// ---- storagectl, storageattach ------------------------------------------------

static void cmd_storagectl(INVOCATION& c) {
    if (!need_args(c, 2, "storagectl <uuid|vmname> --name <name> [--add <type>] ...")) return;
    std::string name, add, chipset, hostiocache;
    long ports = -1;
    bool remove = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        long n;
        if (a == "--name" && has_value)
            name = c.args[++i];
        else if (a == "--add" && has_value)
            add = lower(c.args[++i]);
        else if (a == "--controller" && has_value)
            chipset = c.args[++i];
        else if (a == "--hostiocache" && has_value && is_on_off(c.args[i + 1]))
            hostiocache = c.args[++i];
        else if (a == "--bootable" && has_value && is_on_off(c.args[i + 1]))
            ++i;
        else if ((a == "--sataportcount" || a == "--portcount") && has_value && parse_int(c.args[i + 1], n) && n >= 1 &&
                 n <= 30) {
            ports = n;
            ++i;
        } else if (a == "--remove")
            remove = true;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (name.empty()) return report_syntax(c, "Storage controller name missing");
    if (!storable(c, "name", name)) return;
    if (!add.empty() && !one_of(add, {"ide", "sata", "scsi", "sas", "floppy", "usb", "pcie", "virtio"})) {
        return report_syntax(c, "Invalid --add argument '" + add + "'");
    }
    static const char* const CHIPSETS[] = {"PIIX3",  "PIIX4",       "ICH6", "IntelAhci", "LsiLogic", "BusLogic",
                                           "I82078", "LsiLogicSas", "USB",  "NVMe",      "VirtIO"};
    if (!chipset.empty()) {
        bool ok = false;
        for (const char* k : CHIPSETS) {
            if (lower(chipset) == lower(k)) {
                chipset = k;
                ok = true;
            }
        }
        if (!ok) return report_syntax(c, "Invalid --controller argument '" + chipset + "'");
    }
    if (remove && !add.empty()) return report_syntax(c, "--add and --remove exclude each other");

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_stopped_machine(c, reg, c.args[0], m)) return;
    STORAGE_CONTROLLER* ctl = m.find_controller(name);
    if (remove) {
        if (!ctl) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'");
        }
        // Removing a controller detaches what hangs on it.
        for (const ATTACHMENT& a : m.attachments) {
            if (a.controller != name) continue;
            if (REGISTERED_MEDIUM* med = reg.find_medium(a.path)) {
                if (med->owner == m.uuid) med->owner.clear();
            }
        }
        m.attachments.erase(std::remove_if(m.attachments.begin(), m.attachments.end(),
                                           [&](const ATTACHMENT& a) { return a.controller == name; }),
                            m.attachments.end());
        m.controllers.erase(std::remove_if(m.controllers.begin(), m.controllers.end(),
                                           [&](const STORAGE_CONTROLLER& k) { return k.name == name; }),
                            m.controllers.end());
    } else if (!add.empty()) {
        if (ctl) {
            return report_error(c, VBOX_E_OBJECT_IN_USE, "Storage controller named '" + name + "' already exists");
        }
        STORAGE_CONTROLLER k;
        k.name = name;
        k.bus = add;
        k.chipset = !chipset.empty()  ? chipset
                    : add == "ide"    ? "PIIX4"
                    : add == "sata"   ? "IntelAhci"
                    : add == "floppy" ? "I82078"
                    : add == "sas"    ? "LsiLogicSas"
                                      : "LsiLogic";
        k.ports = add == "ide" || add == "floppy" ? 2 : add == "sata" ? 30 : 16;
        if (ports > 0) k.ports = static_cast<int>(ports);
        k.hostiocache = hostiocache.empty() ? add != "sata" : hostiocache == "on";
        m.controllers.push_back(k);
    } else {
        if (!ctl) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'");
        }
        if (!chipset.empty()) ctl->chipset = chipset;
        if (!hostiocache.empty()) ctl->hostiocache = hostiocache == "on";
        if (ports > 0) ctl->ports = static_cast<int>(ports);
    }
    store(c, m);
    store(c, reg);
}

static void cmd_storageattach(INVOCATION& c) {
    if (!need_args(c, 2,
                   "storageattach <uuid|vmname> --storagectl <name> --port <n> --device <n> "
                   "[--type <type>] --medium <file>")) {
        return;
    }
    std::string ctl_name, type, medium;
    long port = -1, device = -1;
    bool have_medium = false, new_uuid = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--storagectl" && has_value)
            ctl_name = c.args[++i];
        else if (a == "--port" && has_value && parse_int(c.args[i + 1], port))
            ++i;
        else if (a == "--device" && has_value && parse_int(c.args[i + 1], device))
            ++i;
        else if (a == "--type" && has_value)
            type = c.args[++i];
        else if (a == "--medium" && has_value) {
            medium = c.args[++i];
            have_medium = true;
        } else if (a == "--setuuid" && has_value) {
            new_uuid = true;
            ++i;
        } else if ((a == "--mtype" || a == "--nonrotational" || a == "--discard" || a == "--hotpluggable" ||
                    a == "--comment") &&
                   has_value)
            ++i;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (ctl_name.empty()) return report_syntax(c, "Storage controller name missing");
    if (port < 0 || device < 0) return report_syntax(c, "Port and device number must be given");
    if (!have_medium) return report_syntax(c, "Medium missing");
    if (!type.empty() && !one_of(type, {"hdd", "dvddrive", "fdd"})) {
        return report_syntax(c, "Invalid --type argument '" + type + "'");
    }
    bool detach = medium == "none";
    bool empty_drive = medium == "emptydrive" || medium == "";
    std::string path = detach || empty_drive ? "" : absolute(medium);
    if (!storable(c, "path", path)) return;

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_stopped_machine(c, reg, c.args[0], m)) return;
    STORAGE_CONTROLLER* ctl = m.find_controller(ctl_name);
    if (!ctl) {
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a controller named '" + ctl_name + "'");
    }
    int max_port = ctl->bus == "ide" ? 2 : ctl->bus == "floppy" ? 1 : ctl->ports;
    int max_device = ctl->bus == "ide" || ctl->bus == "floppy" ? 2 : 1;
    if (port >= max_port || device >= max_device) {
        return report_error(c, E_INVALIDARG,
                            format("The port and/or device parameter are out of range: port=%ld "
                                   "(must be in range [0, %d]), device=%ld (must be in range [0, %d])",
                                   port, max_port - 1, device, max_device - 1));
    }
    auto slot = std::find_if(m.attachments.begin(), m.attachments.end(), [&](const ATTACHMENT& a) {
        return a.controller == ctl_name && a.port == port && a.device == device;
    });
    if (type.empty()) {
        if (ctl->bus == "floppy")
            type = "fdd";
        else if (slot != m.attachments.end())
            type = slot->type;
        else
            return report_syntax(c, "Argument --type is missing");
    }
    if ((type == "fdd") != (ctl->bus == "floppy")) {
        return report_error(c, E_INVALIDARG,
                            "The medium type '" + type + "' does not fit the controller '" + ctl_name + "'");
    }
    std::string kind = medium_kind(type);
    if (!path.empty() && !file_exists(path)) {
        return report_error(c, VBOX_E_FILE_ERROR,
                            "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "MediumWrap",
                            "IMedium");
    }
    REGISTERED_MEDIUM* med = path.empty() ? nullptr : reg.find_medium(path);
    if (med && med->type != kind) {
        return report_error(c, VBOX_E_OBJECT_IN_USE, "Medium '" + path + "' is registered as a " + med->type + " image",
                            "MediumWrap", "IMedium");
    }
    if (med && kind == "disk" && !med->owner.empty() && med->owner != m.uuid) {
        return report_error(c, VBOX_E_OBJECT_IN_USE,
                            "Cannot attach medium '" + path + "' {" + med->uuid +
                                "}: it is already attached to the virtual machine {" + med->owner + "}",
                            "MediumWrap", "IMedium");
    }
    // Whatever the slot held before is detached first.
    if (slot != m.attachments.end()) {
        if (REGISTERED_MEDIUM* old = reg.find_medium(slot->path)) {
            if (old->owner == m.uuid) old->owner.clear();
        }
        m.attachments.erase(slot);
    }
    if (detach) {
        store(c, m);
        store(c, reg);
        return;
    }
    ATTACHMENT a;
    a.controller = ctl_name;
    a.port = static_cast<int>(port);
    a.device = static_cast<int>(device);
    a.type = type;
    a.path = path;
    if (!path.empty()) {
        if (!med) {
            reg.media.push_back({make_uuid(), kind, path, ""});
            med = &reg.media.back();
            svc_log(c.home, reg, "Opened medium '" + path + "' {" + med->uuid + "}");
        } else if (new_uuid && med->owner.empty()) {
            med->uuid = make_uuid();
        }
        med->owner = m.uuid;
        a.medium_uuid = med->uuid;
    }
    m.attachments.push_back(a);
    store(c, m);
    store(c, reg);
}

// ---- bandwidthctl, sharedfolder -----------------------------------------------

// "<n>[k|m|g|K|M|G]": lower-case units are bits, upper-case bytes, no unit
// megabytes. Bytes per second, or -1.
static double parse_limit(const std::string& s) {
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (end == s.c_str() || v < 0) return -1;
    std::string unit = end;
    if (unit == "" || unit == "M") return v * 1024 * 1024;
    if (unit == "K") return v * 1024;
    if (unit == "G") return v * 1024 * 1024 * 1024;
    if (unit == "k") return v * 1000 / 8;
    if (unit == "m") return v * 1000 * 1000 / 8;
    if (unit == "g") return v * 1000 * 1000 * 1000 / 8;
    return -1;
}

static void cmd_bandwidthctl(INVOCATION& c) {
    if (!need_args(c, 2, "bandwidthctl <uuid|vmname> add|set|remove|list ...")) return;
    const std::string& verb = c.args[1];
    std::string group, type, limit;
    if (verb != "list") {
        if (c.args.size() < 3) return report_syntax(c, "Bandwidth group name missing");
        group = c.args[2];
        if (!storable(c, "name", group)) return;
    }
    for (size_t i = verb == "list" ? 2 : 3; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--type" && has_value && verb == "add")
            type = c.args[++i];
        else if (a == "--limit" && has_value && verb != "remove")
            limit = c.args[++i];
        else if (a == "--machinereadable" && verb == "list")
            continue;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (!one_of(verb, {"add", "set", "remove", "list"})) {
        return report_syntax(c, "Invalid parameter '" + verb + "'");
    }
    if (verb == "add" && !one_of(type, {"network", "disk"})) {
        return report_syntax(c, "Invalid bandwidth group type '" + type + "'");
    }
    double bytes = 0;
    if (verb == "add" || verb == "set") {
        bytes = parse_limit(limit);
        if (bytes < 0) return report_syntax(c, "Invalid --limit argument '" + limit + "'");
    }

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[0], m)) return;
    settle(m);
    BANDWIDTH_GROUP* g = group.empty() ? nullptr : m.find_bwgroup(group);
    if (verb == "list") {
        for (const BANDWIDTH_GROUP& b : m.bwgroups) {
            c.out += format("Name: '%s', Type: %s, Limit: %s\n", b.name.c_str(),
                            b.type == "network" ? "Network" : "Disk", b.limit.c_str());
        }
        return;
    }
    if (verb == "add") {
        if (g) {
            return report_error(c, VBOX_E_OBJECT_IN_USE, "Bandwidth group named '" + group + "' already exists",
                                "BandwidthControlWrap", "IBandwidthControl");
        }
        m.bwgroups.push_back({group, type, limit, bytes});
    } else if (!g) {
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "The bandwidth group '" + group + "' does not exist",
                            "BandwidthControlWrap", "IBandwidthControl");
    } else if (verb == "set") {
        g->limit = limit;
        g->bytes_per_second = bytes;
    } else {
        m.bwgroups.erase(std::remove_if(m.bwgroups.begin(), m.bwgroups.end(),
                                        [&](const BANDWIDTH_GROUP& b) { return b.name == group; }),
                         m.bwgroups.end());
    }
    store(c, m);
}

static void cmd_sharedfolder(INVOCATION& c) {
    if (!need_args(c, 2, "sharedfolder add|remove <uuid|vmname> --name <name> [--hostpath <path>]")) return;
    const std::string& verb = c.args[0];
    if (verb != "add" && verb != "remove") return report_syntax(c, "Invalid parameter '" + verb + "'");
    SHARED_FOLDER f;
    for (size_t i = 2; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--name" && has_value)
            f.name = c.args[++i];
        else if (a == "--hostpath" && has_value && verb == "add")
            f.hostpath = c.args[++i];
        else if (a == "--readonly" && verb == "add")
            f.readonly = true;
        else if (a == "--automount" && verb == "add")
            f.automount = true;
        else if (a == "--transient")
            continue;
        else if (a == "--auto-mount-point" && has_value && verb == "add")
            ++i;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (f.name.empty()) return report_syntax(c, "Shared folder name missing");
    if (verb == "add" && f.hostpath.empty()) return report_syntax(c, "Host path missing");
    if (!storable(c, "name", f.name)) return;
    f.hostpath = absolute(f.hostpath);
    if (!storable(c, "path", f.hostpath)) return;

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[1], m)) return;
    auto it = std::find_if(m.sharedfolders.begin(), m.sharedfolders.end(),
                           [&](const SHARED_FOLDER& s) { return s.name == f.name; });
    if (verb == "add") {
        if (it != m.sharedfolders.end()) {
            return report_error(c, VBOX_E_OBJECT_IN_USE, "Shared folder named '" + f.name + "' already exists");
        }
        if (!dir_exists(f.hostpath)) {
            return report_error(c, VBOX_E_FILE_ERROR,
                                "Shared folder path '" + f.hostpath + "' does not exist on the host");
        }
        m.sharedfolders.push_back(f);
    } else {
        if (it == m.sharedfolders.end()) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a shared folder named '" + f.name + "'");
        }
        m.sharedfolders.erase(it);
    }
    store(c, m);
}

// ---- closemedium, showhdinfo ----------------------------------------------------

static void cmd_closemedium(INVOCATION& c) {
    std::string kind = "disk", target;
    bool del = false;
    size_t first = 0;
    if (!c.args.empty() && one_of(c.args[0], {"disk", "dvd", "floppy"})) kind = c.args[first++];
    for (size_t i = first; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        if (a == "--delete")
            del = true;
        else if (target.empty() && !starts_with(a, "--"))
            target = a;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (target.empty()) return report_syntax(c, "Medium missing");
    std::string path = absolute(target);

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    REGISTERED_MEDIUM* med = reg.find_medium(path, kind);
    if (!med) med = reg.find_medium(target, kind);  // by uuid
    if (med) {
        if (!med->owner.empty() && reg.find_machine(med->owner)) {
            return report_error(c, VBOX_E_OBJECT_IN_USE,
                                "Medium '" + med->path +
                                    "' cannot be closed because it is still "
                                    "attached to 1 virtual machines",
                                "MediumWrap", "IMedium");
        }
        path = med->path;
        svc_log(c.home, reg, "Closed medium '" + path + "' {" + med->uuid + "}");
        reg.remove_medium(med->uuid);
        store(c, reg);
    } else if (!file_exists(path)) {
        return report_error(c, VBOX_E_FILE_ERROR,
                            "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "VirtualBoxWrap",
                            "IVirtualBox");
    }
    // An unregistered image that exists is opened and closed again, as
    // VirtualBox does; only --delete leaves a trace.
    if (del) {
        unlink(path.c_str());
        c.out += PROGRESS;
    }
}

static double file_size_mb(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size / (1024.0 * 1024.0) : 0;
}

static void cmd_showhdinfo(INVOCATION& c) {
    if (!need_args(c, 1, "showhdinfo <uuid|filename>")) return;
    if (c.args.size() > 1) return report_syntax(c, "Invalid parameter '" + c.args[1] + "'");
    std::string path = absolute(c.args[0]);
    REGISTRY reg = load_registry(c.home);
    REGISTERED_MEDIUM* med = reg.find_medium(path, "disk");
    if (!med) med = reg.find_medium(c.args[0], "disk");
    if (!med) {
        if (!file_exists(path)) {
            return report_error(c, VBOX_E_FILE_ERROR,
                                "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "MediumWrap",
                                "IMedium");
        }
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a registered hard disk '" + path + "'",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    double mb = file_size_mb(med->path);
    c.out += "UUID:           " + med->uuid + "\n";
    c.out += "Parent UUID:    base\n";
    c.out += std::string("State:          ") + (file_exists(med->path) ? "created" : "inaccessible") + "\n";
    c.out += "Type:           normal (base)\n";
    c.out += "Location:       " + med->path + "\n";
    c.out += "Storage format: VDI\n";
    c.out += "Format variant: dynamic default\n";
    c.out += format("Capacity:       %.0f MBytes\n", mb < 1 ? 1 : mb);
    c.out += format("Size on disk:   %.0f MBytes\n", mb);
    c.out += "Encryption:     disabled\n";
    if (!med->owner.empty()) {
        REGISTERED_MACHINE* owner = reg.find_machine(med->owner);
        c.out += "In use by VMs:  " + (owner ? owner->name : std::string("<inaccessible>")) + " (UUID: " + med->owner +
                 ")\n";
    }
}

// ---- showvminfo ---------------------------------------------------------------

static const char* human_state(const std::string& s) {
    if (s == "poweroff") return "powered off";
    if (s == "gurumeditation") return "guru meditation";
    if (s == "livesnapshotting") return "live snapshotting";
    return s.c_str();
}

static void cmd_showvminfo(INVOCATION& c) {
    if (!need_args(c, 1, "showvminfo <uuid|vmname> [--details] [--machinereadable]")) return;
    bool mr = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        if (c.args[i] == "--machinereadable")
            mr = true;
        else if (c.args[i] == "--details")
            continue;
        else
            return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
    }
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[0], m)) return;
    std::string state = effective_state(m);
    std::string& o = c.out;
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    if (!mr) {
        o += "Name:                        " + m.name + "\n";
        o += "Guest OS:                    " + m.ostype + "\n";
        o += "UUID:                        " + m.uuid + "\n";
        o += "Config file:                 " + m.cfg_path + "\n";
        o += "Memory size:                 " + m.setting("memory") + "MB\n";
        o += "Number of CPUs:              " + m.setting("cpus") + "\n";
        o += "CPU exec cap:                " + m.setting("cpuexecutioncap") + "%\n";
        o += std::string("State:                       ") + human_state(state) + " (since " + iso_time(m.state_since) +
             ")\n";
        for (const STORAGE_CONTROLLER& k : m.controllers) {
            o += "Storage Controller Name:     " + k.name + " (" + k.chipset + ")\n";
        }
        for (const ATTACHMENT& a : m.attachments) {
            o += format("%s (%d, %d): %s (UUID: %s)\n", a.controller.c_str(), a.port, a.device,
                        a.path.empty() ? "Empty" : a.path.c_str(), a.medium_uuid.c_str());
        }
        o += "NIC 1:                       " + m.setting("nic1") +
             ", Cable connected: " + m.setting("cableconnected1") + "\n";
        for (size_t i = 0; i < m.natpf.size(); i++) {
            o += format("NIC 1 Rule(%zu):   %s\n", i, m.natpf[i].c_str());
        }
        for (const SHARED_FOLDER& f : m.sharedfolders) {
            o += "Shared folder:               Name: '" + f.name + "', Host path: '" + f.hostpath + "'\n";
        }
        o += "VRDE:                        " + m.setting("vrde") + "\n";
        return;
    }
    o += "name=" + q(m.name) + "\n";
    o += "groups=\"/\"\n";
    o += "ostype=" + q(m.ostype) + "\n";
    o += "UUID=" + q(m.uuid) + "\n";
    o += "CfgFile=" + q(m.cfg_path) + "\n";
    o += "SnapFldr=" + q(m.folder() + "/Snapshots") + "\n";
    o += "LogFldr=" + q(m.log_dir()) + "\n";
    o += "description=" + q(m.setting("description")) + "\n";
    static const char* const NUMERIC[] = {"memory", "cpus", "cpuexecutioncap", "vram"};
    for (const auto& s : m.settings) {
        if (s.first == "description") continue;
        bool numeric = false;
        for (const char* n : NUMERIC) numeric = numeric || s.first == n;
        o += s.first + "=" + (numeric ? s.second : q(s.second)) + "\n";
    }
    o += "VMState=" + q(state) + "\n";
    o += "VMStateChangeTime=" + q(iso_time(m.state_since)) + "\n";
    for (size_t i = 0; i < m.controllers.size(); i++) {
        const STORAGE_CONTROLLER& k = m.controllers[i];
        o += format("storagecontrollername%zu=\"%s\"\n", i, k.name.c_str());
        o += format("storagecontrollertype%zu=\"%s\"\n", i, k.chipset.c_str());
        o += format("storagecontrollerportcount%zu=\"%d\"\n", i, k.ports);
    }
    for (const ATTACHMENT& a : m.attachments) {
        o += format("\"%s-%d-%d\"=\"%s\"\n", a.controller.c_str(), a.port, a.device,
                    a.path.empty() ? "emptydrive" : a.path.c_str());
        if (!a.medium_uuid.empty()) {
            o += format("\"%s-ImageUUID-%d-%d\"=\"%s\"\n", a.controller.c_str(), a.port, a.device,
                        a.medium_uuid.c_str());
        }
    }
    for (size_t i = 0; i < m.natpf.size(); i++) {
        o += format("Forwarding(%zu)=\"%s\"\n", i, m.natpf[i].c_str());
    }
    for (size_t i = 0; i < m.bwgroups.size(); i++) {
        const BANDWIDTH_GROUP& g = m.bwgroups[i];
        o += format("BandwidthGroup%zu=\"%s,%s,%s\"\n", i, g.name.c_str(), g.type.c_str(), g.limit.c_str());
    }
    for (size_t i = 0; i < m.sharedfolders.size(); i++) {
        o += format("SharedFolderNameMachineMapping%zu=\"%s\"\n", i + 1, m.sharedfolders[i].name.c_str());
        o += format("SharedFolderPathMachineMapping%zu=\"%s\"\n", i + 1, m.sharedfolders[i].hostpath.c_str());
    }
    if (SNAPSHOT* s = m.find_snapshot(m.current_snapshot)) {
        o += "CurrentSnapshotName=" + q(s->name) + "\n";
        o += "CurrentSnapshotUUID=" + q(s->uuid) + "\n";
    }
    // Not a VirtualBox field: the stand-in's guest clock, for scripts.
    o += format("GuestClock=\"%.3f\"\n", m.guest.time);
}

// ---- snapshot -----------------------------------------------------------------

static void list_snapshots(const MACHINE& m, const std::string& parent, int depth, std::string& out) {
    for (const SNAPSHOT& s : m.snapshots) {
        bool is_root = s.parent.empty() || std::none_of(m.snapshots.begin(), m.snapshots.end(),
                                                        [&](const SNAPSHOT& p) { return p.uuid == s.parent; });
        if ((parent.empty() && !is_root) || (!parent.empty() && s.parent != parent)) continue;
        out += std::string(3 * (depth + 1), ' ') + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
               (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        if (!s.description.empty()) {
            out += std::string(3 * (depth + 1), ' ') + "Description:\n" + s.description + "\n";
        }
        list_snapshots(m, s.uuid, depth + 1, out);
    }
}

static void cmd_snapshot(INVOCATION& c) {
    if (!need_args(c, 2, "snapshot <uuid|vmname> take|delete|restore|restorecurrent|list ...")) return;
    const std::string& verb = c.args[1];
    std::string name, description;
    bool mr = false;
    if (verb == "take" || verb == "delete" || verb == "restore") {
        if (c.args.size() < 3) return report_syntax(c, "Snapshot name missing");
        name = c.args[2];
        if (!storable(c, "name", name)) return;
        for (size_t i = 3; i < c.args.size(); i++) {
            const std::string& a = c.args[i];
            if (verb == "take" && a == "--description" && i + 1 < c.args.size())
                description = c.args[++i];
            else if (verb == "take" && (a == "--live" || a == "--pause"))
                continue;
            else
                return report_syntax(c, "Invalid parameter '" + a + "'");
        }
        if (!storable(c, "description", description)) return;
    } else if (verb == "list") {
        for (size_t i = 2; i < c.args.size(); i++) {
            if (c.args[i] == "--machinereadable")
                mr = true;
            else if (c.args[i] != "--details")
                return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
        }
    } else if (verb == "restorecurrent") {
        if (c.args.size() > 2) return report_syntax(c, "Invalid parameter '" + c.args[2] + "'");
    } else {
        return report_syntax(c, "Invalid parameter '" + verb + "'");
    }

    if (verb == "list") {
        REGISTRY reg = load_registry(c.home);
        MACHINE m;
        if (!open_machine(c, reg, c.args[0], m)) return;
        if (m.snapshots.empty()) {
            c.out += "This machine does not have any snapshots\n";
            c.exit_status = 1;
            return;
        }
        if (mr) {
            for (size_t i = 0; i < m.snapshots.size(); i++) {
                std::string suffix = i == 0 ? "" : format("-%zu", i);
                c.out += "SnapshotName" + suffix + "=\"" + m.snapshots[i].name + "\"\n";
                c.out += "SnapshotUUID" + suffix + "=\"" + m.snapshots[i].uuid + "\"\n";
            }
            if (SNAPSHOT* s = m.find_snapshot(m.current_snapshot)) {
                c.out += "CurrentSnapshotName=\"" + s->name + "\"\nCurrentSnapshotUUID=\"" + s->uuid + "\"\n";
            }
        } else {
            list_snapshots(m, "", 0, c.out);
        }
        return;
    }

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[0], m)) return;
    settle(m);
    if (verb == "take") {
        SNAPSHOT s;
        s.uuid = make_uuid();
        s.name = name;
        s.description = description;
        s.parent = m.current_snapshot;
        s.taken_at = now_seconds();
        s.online = state_has_process(m.state);
        s.guest = m.guest;
        m.snapshots.push_back(s);
        m.current_snapshot = s.uuid;
        // A running machine goes on running while its snapshot is written;
        // for that while it shows "livesnapshotting".
        bool live = m.state == "running";
        if (live) set_state(m, "livesnapshotting");
        if (s.online) vm_log(m, "Taking snapshot '" + name + "' {" + s.uuid + "}\n");
        store(c, m);
        c.out += PROGRESS;
        c.out += "Snapshot taken. UUID: " + s.uuid + "\n";
        svc_log(c.home, reg, "Machine '" + m.name + "': took snapshot '" + name + "'");
        lock.unlock();
        if (live) finish_transient(c.home, m.uuid, "livesnapshotting", "running", nullptr, nullptr);
        return;
    }
    if (verb == "delete") {
        SNAPSHOT* s = m.find_snapshot(name);
        if (!s) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + name + "'",
                                "MachineWrap", "IMachine");
        }
        std::string uuid = s->uuid, parent = s->parent;
        int children = 0;
        for (const SNAPSHOT& x : m.snapshots) children += x.parent == uuid;
        if (children > 1) {
            return report_error(c, VBOX_E_INVALID_OBJECT_STATE,
                                "Snapshot '" + s->name + "' has more than one child snapshot and cannot be deleted",
                                "SessionMachine", "IMachine");
        }
        for (SNAPSHOT& x : m.snapshots) {
            if (x.parent == uuid) x.parent = parent;
        }
        if (m.current_snapshot == uuid) m.current_snapshot = parent;
        m.snapshots.erase(
            std::remove_if(m.snapshots.begin(), m.snapshots.end(), [&](const SNAPSHOT& x) { return x.uuid == uuid; }),
            m.snapshots.end());
        store(c, m);
        c.out += PROGRESS;
        return;
    }
    // restore, restorecurrent
    if (state_has_process(m.state)) {
        return report_error(c, VBOX_E_INVALID_VM_STATE,
                            std::string("Cannot delete the current state of the running machine (machine state: ") +
                                human_state(m.state) + ")",
                            "SessionMachine", "IMachine");
    }
    SNAPSHOT* s = verb == "restore" ? m.find_snapshot(name) : m.find_snapshot(m.current_snapshot);
    if (!s) {
        if (verb == "restore") {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + name + "'",
                                "MachineWrap", "IMachine");
        }
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "This machine does not have any snapshots", "MachineWrap",
                            "IMachine");
    }
    c.out += "Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n";
    m.current_snapshot = s->uuid;
    m.guest = s->guest;
    std::string from = m.state;
    set_state(m, s->online ? "saved" : "poweroff");
    store(c, m);
    log_state_change(c.home, reg, m, from);
    c.out += PROGRESS;
}

// ---- startvm, controlvm, debugvm --------------------------------------------------

static void cmd_startvm(INVOCATION& c) {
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
        std::string from = m.state;
        // Only a saved machine resumes its guest; any other boots it afresh.
        if (from != "saved") m.guest = GUEST_PROGRESS();
        set_state(m, from == "saved" ? "restoring" : "starting");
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
    bool settled = wait_for(cfg, START_WAIT_SECONDS, [](const MACHINE& x) {
        std::string s = effective_state(x);
        return s != "starting" && s != "restoring";
    });
    if (!load_machine(cfg, m)) return not_found_machine(c, c.args[0]);
    std::string state = effective_state(m);
    if (!settled || !state_has_process(state)) {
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

static void not_running(INVOCATION& c, const MACHINE& m) {
    report_error(c, VBOX_E_INVALID_VM_STATE, "Machine '" + m.name + "' is not currently running", "ConsoleWrap",
                 "IConsole");
}

static void cmd_controlvm(INVOCATION& c) {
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
        std::string from = m.state;
        if (!state_has_process(m.state)) {
            store(c, m);
            return not_running(c, m);
        }
        if (verb == "pause") {
            if (m.state != "running") {
                return report_error(c, VBOX_E_INVALID_VM_STATE,
                                    std::string("Invalid machine state: ") + human_state(m.state), "ConsoleWrap",
                                    "IConsole");
            }
            kill(m.pid, SIGSTOP);
            set_state(m, "paused");
            vm_log(m, "Changing the VM state from 'RUNNING' to 'SUSPENDED'\n");
        } else if (verb == "resume") {
            if (m.state != "paused") {
                return report_error(c, VBOX_E_INVALID_VM_STATE,
                                    std::string("Invalid machine state: ") + human_state(m.state), "ConsoleWrap",
                                    "IConsole");
            }
            set_state(m, "running");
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
            vm_log(m, "Changing the VM state from '" + lower(from) +
                          "' to 'POWERING_OFF'\n"
                          "Changing the VM state from 'POWERING_OFF' to 'OFF'\n");
            wait_pid = m.pid;
            wait_start = m.pid_start;
            set_state(m, "poweroff");
        } else if (verb == "savestate") {
            c.out += PROGRESS;
            vm_log(m, "Changing the VM state from '" + lower(from) + "' to 'SAVING'\n");
            set_state(m, "saving");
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
        finish_transient(c.home, uuid, "saving", "saved", &wait_pid, &wait_start);
    }
    if (wait_pid) await_exit(wait_pid, wait_start);
}

// Shell-style match of a statistics name against "pat1|pat2|...".
static bool stat_matches(const std::string& patterns, const std::string& name) {
    if (patterns.empty()) return true;
    for (const std::string& p : split(patterns, '|')) {
        if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
}

static void cmd_debugvm(INVOCATION& c) {
    if (!need_args(c, 2, "debugvm <uuid|vmname> statistics [--pattern <pattern>] [--reset]")) return;
    if (c.args[1] != "statistics") return report_syntax(c, "Invalid parameter '" + c.args[1] + "'");
    std::string pattern;
    bool reset = false;
    for (size_t i = 2; i < c.args.size(); i++) {
        if (c.args[i] == "--pattern" && i + 1 < c.args.size())
            pattern = c.args[++i];
        else if (c.args[i] == "--reset")
            reset = true;
        else if (c.args[i] == "--descriptions")
            continue;
        else
            return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
    }
    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[0], m)) return;
    settle(m);
    if (!state_has_process(m.state)) {
        store(c, m);
        return not_running(c, m);
    }
    struct STAT_COUNTER {
        std::string name;
        double* value;
        const char* unit;
    };
    double virtual_time_ns = m.guest.time * 1e9;
    std::vector<STAT_COUNTER> counters = {{"/TM/VirtualTime", &virtual_time_ns, "ns"}};
    if (m.setting("nic1") != "none") {
        counters.push_back({"/Devices/E1k0/ReceiveBytes", &m.rx_bytes, "bytes"});
        counters.push_back({"/Devices/E1k0/TransmitBytes", &m.tx_bytes, "bytes"});
    }
    if (reset) {
        for (STAT_COUNTER& k : counters) {
            if (stat_matches(pattern, k.name) && k.value != &virtual_time_ns) *k.value = 0;
        }
        store(c, m);
        return;
    }
    c.out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const STAT_COUNTER& k : counters) {
        if (!stat_matches(pattern, k.name)) continue;
        c.out += format("<Counter c=\"%.0f\" unit=\"%s\" name=\"%s\"/>\n", *k.value, k.unit, k.name.c_str());
    }
    c.out += "</Statistics>\n";
}

// ---- list -------------------------------------------------------------------------

static std::string meminfo_mb(const char* key) {
    std::string text;
    read_whole_file("/proc/meminfo", text, 1 << 16);
    size_t pos = text.find(key);
    if (pos == std::string::npos) return "0";
    return format("%lld", atoll(text.c_str() + pos + strlen(key)) / 1024);
}

static std::string cpu_model() {
    std::string text;
    read_whole_file("/proc/cpuinfo", text, 1 << 16);
    size_t pos = text.find("model name");
    if (pos == std::string::npos) return "unknown";
    size_t colon = text.find(':', pos);
    size_t end = text.find('\n', pos);
    if (colon == std::string::npos || colon > end) return "unknown";
    return text.substr(colon + 2, end - colon - 2);
}

static void list_hostinfo(INVOCATION& c) {
    const FAULT_RULE* r = c.faults.find("hostinfo");
    if (r && r->target == "empty") {
        c.injected = true;
        return;
    }
    std::string& o = c.out;
    if (r && r->target == "no-driver") {
        c.injected = true;
        o += "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
             "         available for the current kernel or it failed to\n"
             "         load. Please recompile the kernel module and install it by\n\n"
             "           sudo /sbin/vboxconfig\n\n"
             "         You will not be able to start VMs until this problem is fixed.\n";
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname u;
    uname(&u);
    o += "Host Information:\n\n";
    o += "Host time: " + iso_time(now_seconds()) + "\n";
    o += format("Processor online count: %ld\n", cpus);
    o += format("Processor count: %ld\n", sysconf(_SC_NPROCESSORS_CONF));
    o += format("Processor online core count: %ld\n", cpus);
    o += format("Processor core count: %ld\n", cpus);
    o += "Processor supports HW virtualization: yes\n";
    o += "Processor supports PAE: yes\n";
    o += "Processor supports long mode: yes\n";
    o += "Processor supports nested paging: yes\n";
    o += "Memory size: " + meminfo_mb("MemTotal:") + " MByte\n";
    o += "Memory available: " + meminfo_mb("MemAvailable:") + " MByte\n";
    o += std::string("Operating system: ") + u.sysname + "\n";
    o += std::string("Operating system version: ") + u.release + "\n";
    std::string model = cpu_model();
    for (long i = 0; i < cpus; i++) o += format("Processor#%ld description: %s\n", i, model.c_str());
}

static void cmd_list(INVOCATION& c) {
    if (!need_args(c, 1, "list vms|runningvms|hostinfo|extpacks|hdds|dvds|floppies")) return;
    const std::string& what = c.args[0];
    for (size_t i = 1; i < c.args.size(); i++) {
        if (c.args[i] != "--long" && c.args[i] != "-l")
            return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
    }
    if (what == "hostinfo") return list_hostinfo(c);
    if (what == "extpacks") {
        if (c.faults.find("no-extpack")) {
            c.injected = true;
            c.out += "Extension Packs: 0\n";
            return;
        }
        c.out +=
            "Extension Packs: 1\n"
            "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
            "Version:      " STANDIN_VERSION
            "\n"
            "Revision:     " STANDIN_REVISION
            "\n"
            "Edition:      \n"
            "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, "
            "NVMe.\n"
            "VRDE Module:  VBoxVRDP\n"
            "Usable:       true\n"
            "Why unusable: \n";
        return;
    }
    REGISTRY reg = load_registry(c.home);
    if (what == "vms" || what == "runningvms") {
        for (const REGISTERED_MACHINE& rm : reg.machines) {
            MACHINE m;
            bool ok = load_machine(rm.cfg, m);
            if (what == "runningvms" && (!ok || !state_has_process(effective_state(m)))) continue;
            c.out += "\"" + (ok ? rm.name : std::string("<inaccessible>")) + "\" {" + rm.uuid + "}\n";
        }
        return;
    }
    const char* kind = what == "hdds" ? "disk" : what == "dvds" ? "dvd" : what == "floppies" ? "floppy" : nullptr;
    if (!kind) return report_syntax(c, "Invalid parameter '" + what + "'");
    for (const REGISTERED_MEDIUM& med : reg.media) {
        if (med.type != kind) continue;
        c.out += "UUID:           " + med.uuid + "\n";
        c.out += std::string("State:          ") + (file_exists(med.path) ? "created" : "inaccessible") + "\n";
        c.out += "Location:       " + med.path + "\n";
        if (!med.owner.empty()) c.out += "In use by VMs:  (UUID: " + med.owner + ")\n";
        c.out += "\n";
    }
}

// ---- dispatch -----------------------------------------------------------------------

void run_command(INVOCATION& c) {
    static const struct {
        const char* name;
        void (*fn)(INVOCATION&);
    } COMMANDS[] = {
        {"--version", cmd_version},
        {"-v", cmd_version},
        {"-version", cmd_version},
        {"createvm", cmd_createvm},
        {"modifyvm", cmd_modifyvm},
        {"storagectl", cmd_storagectl},
        {"storageattach", cmd_storageattach},
        {"bandwidthctl", cmd_bandwidthctl},
        {"sharedfolder", cmd_sharedfolder},
        {"registervm", cmd_registervm},
        {"unregistervm", cmd_unregistervm},
        {"closemedium", cmd_closemedium},
        {"showvminfo", cmd_showvminfo},
        {"showhdinfo", cmd_showhdinfo},
        {"snapshot", cmd_snapshot},
        {"startvm", cmd_startvm},
        {"controlvm", cmd_controlvm},
        {"debugvm", cmd_debugvm},
        {"list", cmd_list},
    };
    for (const auto& k : COMMANDS) {
        if (c.command == k.name) return k.fn(c);
    }
    report_syntax(c, "Invalid command '" + c.command + "'");
}

}  // namespace vbox
