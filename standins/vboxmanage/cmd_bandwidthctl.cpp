// bandwidthctl: the machine's bandwidth groups.
#include <stdlib.h>

#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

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

void cmd_bandwidthctl(INVOCATION& c) {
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

}  // namespace vbox
