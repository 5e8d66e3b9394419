// debugvm statistics: the counters of a running machine.
#include <fnmatch.h>

#include <vector>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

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
    const char* description;
};

// The counters of machine `m`: the guest clock, and the adapter's traffic
// while it has one. The adapter's counters are named "/Devices/e1000#0/..."
// from 6.1 on, as the statistics of vboxlog_stats_dump_6.1_e1000.log are,
// "/Devices/E1k0/..." before.
static std::vector<STAT_COUNTER> counters_of(MACHINE& m, double* virtual_time_ns) {
    std::vector<STAT_COUNTER> counters = {{"/TM/VirtualTime", virtual_time_ns, "ns", "Virtual time"}};
    if (m.setting("nic1") != "none") {
        std::string adapter = standin_release().at_least(V6_1) ? "/Devices/e1000#0/" : "/Devices/E1k0/";
        counters.push_back({adapter + "ReceiveBytes", &m.rx_bytes, "bytes", "Amount of data received"});
        counters.push_back({adapter + "TransmitBytes", &m.tx_bytes, "bytes", "Amount of data transmitted"});
    }
    return counters;
}

std::string syntax_debugvm() {
    return syntax_text("debugvm", {"<uuid|vmname> statistics [--reset] [--descriptions]", "[--pattern <pattern>]"});
}

void cmd_debugvm(INVOCATION& c) {
    if (!need_args(c, 2)) return;
    if (c.args[1] != "statistics") {
        bad_word(c, c.args[1], false);
        return;
    }
    std::string pattern;
    bool reset = false, descriptions = false;
    for (size_t i = 2; i < c.args.size(); i++) {
        bool has_value = i + 1 < c.args.size();
        if (c.args[i] == "--pattern" && has_value)
            pattern = c.args[++i];
        else if (c.args[i] == "--reset")
            reset = true;
        else if (c.args[i] == "--descriptions")
            descriptions = true;
        else {
            bad_word(c, c.args[i], has_value);
            return;
        }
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
        c.out += format("<Counter c=\"%.0f\" unit=\"%s\" name=\"%s\"", *k.value, k.unit, k.name.c_str());
        if (descriptions) c.out += format(" desc=\"%s\"", k.description);
        c.out += "/>\n";
    }
    c.out += "</Statistics>\n";
}

}  // namespace vbox
