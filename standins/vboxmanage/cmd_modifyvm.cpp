// modifyvm: the machine's settings, checked as a whole before any changes.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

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

// One option of the command line, checked.
struct MODIFY_CHANGE {
    const MODIFY_OPTION* opt;
    std::string value;
    std::string deleted_rule;  // --natpf1 delete NAME: the NAME
};

// False when `value` does not fit option `o` given as `flag` (the answer is
// given).
static bool check_value(INVOCATION& c, const std::string& flag, const MODIFY_OPTION& o, const std::string& value) {
    long n;
    std::string why;
    switch (o.kind) {
        case VALUE_TEXT:
            return storable(c, flag, value);
        case VALUE_ON_OFF:
            if (is_on_off(value)) return true;
            break;
        case VALUE_INT:
            if (parse_int(value, n) && n >= o.min && n <= o.max) return true;
            break;
        case VALUE_WORDS:
            for (const char* w : o.words) {
                if (value == w) return true;
            }
            break;
        case VALUE_PORT:
            if (value == "default" || value.find_first_not_of("0123456789,-") == std::string::npos) return true;
            break;
        case VALUE_NAT_RULE:
            if (valid_natpf(value, why) && storable(c, "rule", value)) return true;
            if (c.rc == 0) report_syntax(c, "Invalid NAT rule '" + value + "': " + why);
            return false;
    }
    report_syntax(c, "Invalid " + flag + " argument '" + value + "'");
    return false;
}

// Reads and checks the whole command line before anything changes. False
// when a word is refused (the answer is given).
static bool read_changes(INVOCATION& c, std::vector<MODIFY_CHANGE>& changes) {
    if (!need_args(c, 2, "modifyvm <uuid|vmname> <option> <value> ...")) return false;
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& flag = c.args[i];
        const MODIFY_OPTION* o = find_modify_option(flag);
        if (!o) return refuse(c, "Invalid parameter '" + flag + "'");
        if (i + 1 >= c.args.size()) return refuse(c, "Missing value for '" + flag + "'");
        MODIFY_CHANGE ch{o, c.args[++i], ""};
        if (o->kind == VALUE_NAT_RULE && ch.value == "delete") {
            if (i + 1 >= c.args.size()) return refuse(c, "Missing rule name after 'delete'");
            ch.deleted_rule = c.args[++i];
        } else if (!check_value(c, flag, *o, ch.value)) {
            return false;
        }
        changes.push_back(ch);
    }
    return true;
}

static bool delete_nat_rule(INVOCATION& c, MACHINE& m, const std::string& name) {
    auto it =
        std::find_if(m.natpf.begin(), m.natpf.end(), [&](const std::string& r) { return split(r, ',')[0] == name; });
    if (it == m.natpf.end()) {
        return fail(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a NAT rule named '" + name + "'", "NATEngineWrap",
                    "INATEngine");
    }
    m.natpf.erase(it);
    return true;
}

// VirtualBox refuses two rules on one host port; the rule name may repeat
// (every rule of the application carries the same one).
static bool add_nat_rule(INVOCATION& c, MACHINE& m, const std::string& rule) {
    std::vector<std::string> f = split(rule, ',');
    for (const std::string& r : m.natpf) {
        std::vector<std::string> g = split(r, ',');
        if (g[1] == f[1] && g[3] == f[3] && g[2] == f[2]) {
            return fail(c, E_INVALIDARG, "A NAT rule for host port " + f[3] + " already exists", "NATEngineWrap",
                        "INATEngine");
        }
    }
    m.natpf.push_back(rule);
    return true;
}

// Makes the changes in order. False when one cannot be made (the answer is
// given; the caller stores nothing).
static bool apply_changes(INVOCATION& c, MACHINE& m, const std::vector<MODIFY_CHANGE>& changes) {
    for (const MODIFY_CHANGE& ch : changes) {
        std::string key = ch.opt->name;
        if (ch.opt->kind == VALUE_NAT_RULE) {
            bool done = ch.deleted_rule.empty() ? add_nat_rule(c, m, ch.value) : delete_nat_rule(c, m, ch.deleted_rule);
            if (!done) return false;
        } else if (key == "ostype") {
            m.ostype = ch.value;
        } else {
            m.settings[key] = ch.value;
        }
    }
    return true;
}

void cmd_modifyvm(INVOCATION& c) {
    std::vector<MODIFY_CHANGE> changes;
    if (!read_changes(c, changes)) return;

    MACHINE_EDIT edit(c, c.args[0]);
    if (!edit.opened()) return;
    MACHINE& m = edit.machine();
    bool running = state_has_process(m.state);
    for (const MODIFY_CHANGE& ch : changes) {
        if (running && !ch.opt->live) {
            edit.commit();
            return report_session_locked(c, m.name);
        }
    }
    if (!apply_changes(c, m, changes)) return;
    if (running) vm_log(m, "Settings changed while running\n");
    edit.commit();
}

}  // namespace vbox
