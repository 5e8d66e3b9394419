// debugvm statistics: the counters of a running machine.
#include <fnmatch.h>

#include <vector>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// Shell-style match of a statistics name against "pat1|pat2|...".
static bool stat_matches(const std::string& patterns, const std::string& name) {
    if (patterns.empty()) return true;
    for (const std::string& p : split(patterns, '|')) {
        if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
}

// One statistics counter; `value` points into the machine, or at the guest
// time in nanoseconds, which a reset leaves alone.
struct STAT_COUNTER {
    std::string name;
    double* value;
    const char* unit;
};

// The counters of machine `m`: the guest clock, and the adapter's traffic
// while it has one.
static std::vector<STAT_COUNTER> counters_of(MACHINE& m, double* virtual_time_ns) {
    std::vector<STAT_COUNTER> counters = {{"/TM/VirtualTime", virtual_time_ns, "ns"}};
    if (m.setting("nic1") != "none") {
        counters.push_back({"/Devices/E1k0/ReceiveBytes", &m.rx_bytes, "bytes"});
        counters.push_back({"/Devices/E1k0/TransmitBytes", &m.tx_bytes, "bytes"});
    }
    return counters;
}

void cmd_debugvm(INVOCATION& c) {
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
    MACHINE_EDIT edit(c, c.args[0], OPEN_RUNNING);
    if (!edit.opened()) return;
    MACHINE& m = edit.machine();
    double virtual_time_ns = m.guest.time * 1e9;
    std::vector<STAT_COUNTER> counters = counters_of(m, &virtual_time_ns);
    if (reset) {
        for (STAT_COUNTER& k : counters) {
            if (stat_matches(pattern, k.name) && k.value != &virtual_time_ns) *k.value = 0;
        }
        edit.commit();
        return;
    }
    c.out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const STAT_COUNTER& k : counters) {
        if (!stat_matches(pattern, k.name)) continue;
        c.out += format("<Counter c=\"%.0f\" unit=\"%s\" name=\"%s\"/>\n", *k.value, k.unit, k.name.c_str());
    }
    c.out += "</Statistics>\n";
}

}  // namespace vbox
