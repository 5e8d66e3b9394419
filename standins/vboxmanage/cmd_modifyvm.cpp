// modifyvm: the machine's settings, checked as a whole before any changes.
// It takes the machine's write lock, which a running machine's VM process
// holds: on a machine with a VM process every modifyvm is refused with the
// session-lock error (as err_locked_4.2_modifyvm.txt shows); what a running
// machine accepts goes through controlvm.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/nat_rules.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// A static table drives both halves of the command: it says which options exist and what values
// they take, and the usage text is built from the same entries. The words after the machine name
// are first turned into a list of checked changes, with no machine opened yet. Only then is the
// machine opened and each change applied to it in command-line order. One commit at the end stores
// them together, so a refusal at any step leaves before the commit.
enum VALUE_KIND { VALUE_TEXT, VALUE_ON_OFF, VALUE_INT, VALUE_WORDS, VALUE_NAT_RULE, VALUE_PORT };

// `words` counts only for VALUE_WORDS and `min`/`max` only for VALUE_INT; entries of the other
// kinds leave them empty or zero, and neither check_value nor option_syntax reads them there.
struct MODIFY_OPTION {
    const char* name;
    VALUE_KIND kind;
    std::initializer_list<const char*> words;
    // Both ends are allowed values: cpus takes 1 and 64 but not 65.
    long min, max;
};

// The name, without its dashes, is also the key apply_changes writes in the machine's settings,
// except for ostype and natpf1, so renaming an entry changes what is stored. The order here is the
// order of the usage lines.
static const MODIFY_OPTION MODIFY_OPTIONS[] = {
    {"description", VALUE_TEXT, {}, 0, 0},
    {"ostype", VALUE_TEXT, {}, 0, 0},
    {"cpus", VALUE_INT, {}, 1, 64},
    {"memory", VALUE_INT, {}, 4, 2097152},
    {"vram", VALUE_INT, {}, 1, 256},
    {"acpi", VALUE_ON_OFF, {}, 0, 0},
    {"ioapic", VALUE_ON_OFF, {}, 0, 0},
    {"pae", VALUE_ON_OFF, {}, 0, 0},
    {"hwvirtex", VALUE_ON_OFF, {}, 0, 0},
    {"nestedpaging", VALUE_ON_OFF, {}, 0, 0},
    {"rtcuseutc", VALUE_ON_OFF, {}, 0, 0},
    {"boot1", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0},
    {"boot2", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0},
    {"boot3", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0},
    {"boot4", VALUE_WORDS, {"none", "floppy", "dvd", "disk", "net"}, 0, 0},
    {"nic1", VALUE_WORDS, {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"}, 0, 0},
    {"natdnsproxy1", VALUE_ON_OFF, {}, 0, 0},
    {"natdnshostresolver1", VALUE_ON_OFF, {}, 0, 0},
    {"cableconnected1", VALUE_ON_OFF, {}, 0, 0},
    {"nicspeed1", VALUE_INT, {}, 0, 100000000},
    {"nicbandwidthgroup1", VALUE_TEXT, {}, 0, 0},
    {"natpf1", VALUE_NAT_RULE, {}, 0, 0},
    {"usb", VALUE_ON_OFF, {}, 0, 0},
    {"usbehci", VALUE_ON_OFF, {}, 0, 0},
    {"usbxhci", VALUE_ON_OFF, {}, 0, 0},
    {"uart1", VALUE_WORDS, {"off"}, 0, 0},
    {"uart2", VALUE_WORDS, {"off"}, 0, 0},
    {"lpt1", VALUE_WORDS, {"off"}, 0, 0},
    {"lpt2", VALUE_WORDS, {"off"}, 0, 0},
    {"audio", VALUE_WORDS, {"none", "null", "oss", "alsa", "pulse", "coreaudio", "dsound", "default"}, 0, 0},
    {"clipboard", VALUE_WORDS, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}, 0, 0},
    {"draganddrop", VALUE_WORDS, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}, 0, 0},
    {"vrde", VALUE_ON_OFF, {}, 0, 0},
    {"vrdeextpack", VALUE_TEXT, {}, 0, 0},
    {"vrdeauthlibrary", VALUE_TEXT, {}, 0, 0},
    {"vrdeauthtype", VALUE_WORDS, {"null", "external", "guest"}, 0, 0},
    {"vrdeport", VALUE_PORT, {}, 0, 0},
    {"vrdeaddress", VALUE_TEXT, {}, 0, 0},
    {"cpuexecutioncap", VALUE_INT, {}, 1, 100},
};

// The match is exact and case-sensitive, so "--cpus" is found but "--cpus=2" is not. The result
// points into the static table, so a MODIFY_CHANGE can keep it without owning it.
static const MODIFY_OPTION* find_modify_option(const std::string& arg) {
    if (!starts_with(arg, "--")) return nullptr;
    std::string name = arg.substr(2);
    for (const MODIFY_OPTION& o : MODIFY_OPTIONS) {
        if (name == o.name) return &o;
    }
    return nullptr;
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
            // A description may have several lines, as
            // showvminfo_mr_6.1_poweroff_multiline_description.txt shows; the
            // settings file escapes them.
            return flag == "--description" || storable(c, flag, value);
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
            if (valid_nat_rule(value, why) && storable(c, "rule", value)) return true;
            if (!c.rejected) report_syntax(c, "Invalid NAT rule '" + value + "': " + why);
            return false;
    }
    report_syntax(c, "Invalid " + flag + " argument '" + value + "'");
    return false;
}

// Reads and checks the whole command line before anything changes. False
// when a word is refused (the answer is given).
static bool read_changes(INVOCATION& c, std::vector<MODIFY_CHANGE>& changes) {
    if (!need_args(c, 2)) return false;
    // args[0] is the machine, so options start at 1. Each round steps over its own value: in "vm
    // --cpus 2 --natpf1 delete web" the flags are read at 1 and 3, and the rule name at 5 ends the
    // loop.
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& flag = c.args[i];
        const MODIFY_OPTION* o = find_modify_option(flag);
        // An unknown option and a known one with no value after it get the same refusal.
        if (!o || i + 1 >= c.args.size()) return bad_word(c, flag, false);
        MODIFY_CHANGE ch{o, c.args[++i], ""};
        // "delete" is no rule, so it must be caught before check_value, which would refuse it as
        // one.
        if (o->kind == VALUE_NAT_RULE && ch.value == "delete") {
            if (i + 1 >= c.args.size()) return refuse(c, "Missing rule name after 'delete'");
            ch.deleted_rule = c.args[++i];
        } else if (!check_value(c, flag, *o, ch.value)) {
            return false;
        }
        // Repeats are kept: after "--cpus 2 --cpus 4" both are applied in turn and 4 remains.
        changes.push_back(ch);
    }
    return true;
}

// Makes the changes in order. False when one cannot be made (the answer is
// given; the caller stores nothing).
static bool apply_changes(INVOCATION& c, MACHINE& m, const std::vector<MODIFY_CHANGE>& changes) {
    for (const MODIFY_CHANGE& ch : changes) {
        std::string key = ch.opt->name;
        if (ch.opt->kind == VALUE_NAT_RULE) {
            bool done = ch.deleted_rule.empty() ? add_nat_rule(c, m, ch.value) : delete_nat_rule(c, m, ch.deleted_rule);
            // Earlier changes are already in `m` by now; they stay unstored because cmd_modifyvm
            // returns before its commit.
            if (!done) return false;
        } else if (key == "ostype") {
            // The OS type is a field of the machine, not an entry in its settings map.
            m.ostype = ch.value;
        } else {
            // The text is stored as typed, numbers included; check_value's parsed number is not
            // kept.
            m.settings[key] = ch.value;
        }
    }
    return true;
}

// The lines of the usage text for option `o`.
static void option_syntax(const MODIFY_OPTION& o, std::vector<std::string>& lines) {
    std::string flag = std::string("[--") + o.name + " ";
    std::string value;
    switch (o.kind) {
        case VALUE_TEXT:
            value = "<text>";
            break;
        case VALUE_ON_OFF:
            value = "on|off";
            break;
        case VALUE_INT:
            value = format("<%ld-%ld>", o.min, o.max);
            break;
        case VALUE_WORDS:
            // The bar goes in only once `value` holds something, giving "none|floppy|dvd|disk|net"
            // for boot1.
            for (const char* w : o.words) value += (value.empty() ? "" : "|") + std::string(w);
            break;
        case VALUE_PORT:
            value = "default|<ports>";
            break;
        case VALUE_NAT_RULE:
            // This kind takes two lines: the adding form is pushed here, the delete form by the
            // shared push below.
            lines.push_back(flag + NAT_RULE_SYNTAX + "]");
            value = "delete <rulename>";
            break;
    }
    lines.push_back(flag + value + "]");
}

std::string syntax_modifyvm() {
    std::vector<std::string> lines = {"<uuid|vmname>"};
    for (const MODIFY_OPTION& o : MODIFY_OPTIONS) option_syntax(o, lines);
    return syntax_text("modifyvm", lines);
}

void cmd_modifyvm(INVOCATION& c) {
    std::vector<MODIFY_CHANGE> changes;
    if (!read_changes(c, changes)) return;

    // Opened only after the words have passed, so a mistyped option is reported without touching
    // the machine.
    MACHINE_EDIT edit(c, c.args[0], OPEN_STOPPED);
    if (!edit.opened()) return;
    if (!apply_changes(c, edit.machine(), changes)) return;
    edit.commit();
}

}  // namespace vbox
