// modifyvm: the machine's settings, checked as a whole before any changes.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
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

void cmd_modifyvm(INVOCATION& c) {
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

}  // namespace vbox
