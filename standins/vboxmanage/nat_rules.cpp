// NAT port-forwarding rules; see nat_rules.h.
#include "standins/vboxmanage/nat_rules.h"

#include <algorithm>
#include <vector>

#include "standins/vboxmanage/command_util.h"

namespace vbox {

// Checks, adds and removes port-forwarding rules, which are kept as comma-separated text and split
// again whenever a field is needed. valid_nat_rule() has to accept a rule before add_nat_rule()
// gets it, because adding and deleting index the fields without counting them. Both change the
// machine in memory and leave saving to the caller.
const char* const NAT_RULE_SYNTAX = "[<rulename>],tcp|udp,[<hostip>],<hostport>,[<guestip>],<guestport>";

// The fields of a stored rule; rules are stored only in their valid form.
enum NAT_FIELD { NAT_NAME, NAT_PROTO, NAT_HOST_IP, NAT_HOST_PORT, NAT_GUEST_IP, NAT_GUEST_PORT, NAT_FIELDS };

// The chain stops at the first problem, so `why` names one fault, and it is left alone when the
// rule is valid.
bool valid_nat_rule(const std::string& rule, std::string& why) {
    std::vector<std::string> f = split(rule, ',');
    long port;
    // The count has to come first, since the later branches index the fields.
    if (f.size() != NAT_FIELDS)
        why = "expected six comma-separated fields";
    else if (f[NAT_NAME].empty())
        why = "the rule has no name";
    else if (f[NAT_PROTO] != "tcp" && f[NAT_PROTO] != "udp")
        why = "protocol must be tcp or udp";
    else if (!parse_int(f[NAT_HOST_PORT], port) || port < 1 || port > 65535)
        why = "invalid host port";
    else if (!parse_int(f[NAT_GUEST_PORT], port) || port < 1 || port > 65535)
        why = "invalid guest port";
    else
        return true;
    return false;
}

bool add_nat_rule(INVOCATION& c, MACHINE& m, const std::string& rule) {
    std::vector<std::string> f = split(rule, ',');
    // All stored rules are compared before the push, so a refused rule leaves the list unchanged.
    for (const std::string& r : m.natpf) {
        std::vector<std::string> g = split(r, ',');
        if (g[NAT_NAME] == f[NAT_NAME]) {
            return fail(c, NS_ERROR_INVALID_ARG, "A NAT rule of this name already exists", "NATEngineWrap",
                        "INATEngine");
        }
        // Rules that differ in protocol may share a port: tcp and udp can both take host port
        // 2222.
        if (g[NAT_PROTO] == f[NAT_PROTO] && g[NAT_HOST_IP] == f[NAT_HOST_IP] && g[NAT_HOST_PORT] == f[NAT_HOST_PORT]) {
            return fail(c, NS_ERROR_INVALID_ARG, "A NAT rule for host port " + f[NAT_HOST_PORT] + " already exists",
                        "NATEngineWrap", "INATEngine");
        }
    }
    m.natpf.push_back(rule);
    return true;
}

bool delete_nat_rule(INVOCATION& c, MACHINE& m, const std::string& name) {
    auto it = std::find_if(m.natpf.begin(), m.natpf.end(),
                           [&](const std::string& r) { return split(r, ',')[NAT_NAME] == name; });
    if (it == m.natpf.end()) {
        return fail(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a NAT rule named '" + name + "'", "NATEngineWrap",
                    "INATEngine");
    }
    m.natpf.erase(it);
    return true;
}

}  // namespace vbox
