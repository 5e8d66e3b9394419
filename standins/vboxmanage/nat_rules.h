// The port-forwarding rules of the NAT engine of adapter 1, as modifyvm
// --natpf1 changes them on a machine without a VM process and controlvm
// natpf1 on one with it.
//
// A rule is "name,proto,hostip,hostport,guestip,guestport", stored in
// MACHINE::natpf in that text. Each rule of a machine has a name of its own
// (a second rule of an existing name is refused with NS_ERROR_INVALID_ARG,
// "A NAT rule of this name already exists", as in
// err_natpf_same_name_4.x.txt), and no two rules take the same protocol,
// host address and host port.
//
// The callers hold the machine's edit; single-threaded.
#ifndef STANDINS_VBOXMANAGE_NAT_RULES_H
#define STANDINS_VBOXMANAGE_NAT_RULES_H

#include <string>

#include "standins/vboxmanage/invocation.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// The usage text's form of a rule and of its removal.
extern const char* const NAT_RULE_SYNTAX;

// True when `rule` has the form of a rule; else `why` says what is wrong.
bool valid_nat_rule(const std::string& rule, std::string& why);
// Adds `rule` (of valid form). False, with the error as the answer, when
// its name or its host port is taken.
bool add_nat_rule(INVOCATION& c, MACHINE& m, const std::string& rule);
// Removes the rule called `name`. False, with the error as the answer,
// when there is none.
bool delete_nat_rule(INVOCATION& c, MACHINE& m, const std::string& name);

}  // namespace vbox

#endif
