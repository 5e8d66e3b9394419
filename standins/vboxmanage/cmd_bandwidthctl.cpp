// bandwidthctl: the machine's bandwidth groups.
#include <stdlib.h>

#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// "<n>[k|m|g|K|M|G]": lower-case units are bits, upper-case bytes, no unit
// megabytes. Bytes per second, or -1.
static double parse_limit(const std::string& s) {
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    // strtod leaves `end` at the start when it finds no number, so a missing --limit, still an
    // empty string, is refused here.
    if (end == s.c_str() || v < 0) return -1;
    // All that follows the number must be exactly one known unit: "10M" passes, "10MB" gives -1.
    std::string unit = end;
    if (unit == "" || unit == "M") return v * 1024 * 1024;
    if (unit == "K") return v * 1024;
    if (unit == "G") return v * 1024 * 1024 * 1024;
    // Bit units count in thousands and are divided by 8, byte units in 1024s: "8k" is 1000 bytes
    // per second, "8K" is 8192.
    if (unit == "k") return v * 1000 / 8;
    if (unit == "m") return v * 1000 * 1000 / 8;
    if (unit == "g") return v * 1000 * 1000 * 1000 / 8;
    return -1;
}

// The words of one bandwidthctl.
struct BANDWIDTHCTL_ARGS {
    std::string verb;  // add, set, remove, list
    std::string group;
    std::string type;   // network or disk, for add
    // Kept beside the converted number because list prints the limit in the user's own spelling.
    std::string limit;  // as given, for add and set
    double bytes = 0;   // the limit in bytes per second
};

std::string syntax_bandwidthctl() {
    return syntax_text("bandwidthctl", {"<uuid|vmname>", "add <name> --type disk|network",
                                        "    --limit <megabytes per second>[k|m|g|K|M|G] |", "set <name>",
                                        "    --limit <megabytes per second>[k|m|g|K|M|G] |", "remove <name> |",
                                        "list [--machinereadable]"});
}

// False when the words are refused (the answer is given).
static bool read_bandwidthctl_args(INVOCATION& c, BANDWIDTHCTL_ARGS& b) {
    // The machine and the verb are required; the reads of args[0] and args[1] depend on this
    // check.
    if (!need_args(c, 2)) return false;
    b.verb = c.args[1];
    const std::string& verb = b.verb;
    if (!one_of(verb, {"add", "set", "remove", "list"})) return bad_word(c, verb, false);
    if (verb != "list") {
        if (c.args.size() < 3) return refuse(c, "Bandwidth group name missing");
        b.group = c.args[2];
        if (!storable(c, "name", b.group)) return false;
    }
    // Options start after the verb for list, and after the group name for the other verbs.
    for (size_t i = verb == "list" ? 2 : 3; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        // An option that is the last word has no value to take. It then falls through to bad_word
        // instead of reading past the end of the arguments.
        bool has_value = i + 1 < c.args.size();
        if (a == "--type" && has_value && verb == "add")
            b.type = c.args[++i];
        else if (a == "--limit" && has_value && verb != "remove")
            b.limit = c.args[++i];
        else if (a == "--machinereadable" && verb == "list")
            continue;
        else
            return bad_word(c, a, has_value);
    }
    // This also catches an add without --type, whose type is still empty.
    if (verb == "add" && !one_of(b.type, {"network", "disk"})) {
        return refuse(c, "Invalid bandwidth group type '" + b.type + "'");
    }
    // Both verbs need a limit. Zero is accepted, since the error value is negative.
    if (verb == "add" || verb == "set") {
        b.bytes = parse_limit(b.limit);
        if (b.bytes < 0) return refuse(c, "Invalid --limit argument '" + b.limit + "'");
    }
    return true;
}

static void list_groups(INVOCATION& c, const MACHINE& m) {
    for (const BANDWIDTH_GROUP& g : m.bwgroups) {
        // "Disk" stands for whatever is not "network"; add lets in just these two types.
        c.out += format("Name: '%s', Type: %s, Limit: %s\n", g.name.c_str(), g.type == "network" ? "Network" : "Disk",
                        g.limit.c_str());
    }
}

// add, set or remove. False when the group is not there or already is (the
// answer is given).
static bool change_groups(INVOCATION& c, MACHINE& m, const BANDWIDTHCTL_ARGS& b) {
    // One lookup serves all three verbs: add requires that the name is free, set and remove that
    // it exists.
    BANDWIDTH_GROUP* g = m.find_bwgroup(b.group);
    if (b.verb == "add") {
        if (g) {
            return fail(c, VBOX_E_OBJECT_IN_USE, "Bandwidth group named '" + b.group + "' already exists",
                        "BandwidthControlWrap", "IBandwidthControl");
        }
        m.bwgroups.push_back({b.group, b.type, b.limit, b.bytes});
    } else if (!g) {
        return fail(c, VBOX_E_OBJECT_NOT_FOUND, "The bandwidth group '" + b.group + "' does not exist",
                    "BandwidthControlWrap", "IBandwidthControl");
    } else if (b.verb == "set") {
        // The text and the number must change together, or list would show a limit other than the
        // one in bytes_per_second. The type stays as it was.
        g->limit = b.limit;
        g->bytes_per_second = b.bytes;
    } else {
        // remove_if moves the groups to keep to the front, and erase cuts off the rest. It
        // compares with b.group rather than through `g`, as elements move during the pass.
        m.bwgroups.erase(std::remove_if(m.bwgroups.begin(), m.bwgroups.end(),
                                        [&](const BANDWIDTH_GROUP& x) { return x.name == b.group; }),
                         m.bwgroups.end());
    }
    return true;
}

void cmd_bandwidthctl(INVOCATION& c) {
    BANDWIDTHCTL_ARGS b;
    // The words are checked in full before the machine is opened, so a mistyped command ends
    // without touching it.
    if (!read_bandwidthctl_args(c, b)) return;

    MACHINE_EDIT edit(c, c.args[0]);
    if (!edit.opened()) return;
    // Listing returns without a commit, as nothing was changed.
    if (b.verb == "list") return list_groups(c, edit.machine());
    // The commit depends on success: after a refused change the edit is left uncommitted.
    if (change_groups(c, edit.machine(), b)) edit.commit();
}

}  // namespace vbox
