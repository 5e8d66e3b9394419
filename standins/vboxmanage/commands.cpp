// The dispatch of subcommands; see commands.h.
#include "standins/vboxmanage/commands.h"

namespace vbox {

// Where a subcommand's action word stands among its words, for fault rules.
enum VERB_POSITION {
    NO_VERB = -1,
    VERB_FIRST = 0,          // "list vms", "sharedfolder add vm ..."
    VERB_AFTER_MACHINE = 1,  // "controlvm vm pause", "snapshot vm take ..."
};

struct COMMAND_ENTRY {
    const char* name;
    void (*run)(INVOCATION&);
    VERB_POSITION verb;
};

static const COMMAND_ENTRY COMMANDS[] = {
    {"--version", cmd_version, NO_VERB},
    {"-v", cmd_version, NO_VERB},
    {"-version", cmd_version, NO_VERB},
    {"createvm", cmd_createvm, NO_VERB},
    {"modifyvm", cmd_modifyvm, NO_VERB},
    {"storagectl", cmd_storagectl, NO_VERB},
    {"storageattach", cmd_storageattach, NO_VERB},
    {"bandwidthctl", cmd_bandwidthctl, VERB_AFTER_MACHINE},
    {"sharedfolder", cmd_sharedfolder, VERB_FIRST},
    {"registervm", cmd_registervm, NO_VERB},
    {"unregistervm", cmd_unregistervm, NO_VERB},
    {"closemedium", cmd_closemedium, VERB_FIRST},
    {"showvminfo", cmd_showvminfo, NO_VERB},
    {"showhdinfo", cmd_showhdinfo, NO_VERB},
    {"snapshot", cmd_snapshot, VERB_AFTER_MACHINE},
    {"startvm", cmd_startvm, NO_VERB},
    {"controlvm", cmd_controlvm, VERB_AFTER_MACHINE},
    {"debugvm", cmd_debugvm, VERB_AFTER_MACHINE},
    {"list", cmd_list, VERB_FIRST},
};

static const COMMAND_ENTRY* find_command(const std::string& name) {
    for (const COMMAND_ENTRY& e : COMMANDS) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

std::string verb_of(const std::string& command, const std::vector<std::string>& args) {
    const COMMAND_ENTRY* e = find_command(command);
    if (!e || e->verb == NO_VERB) return "";
    size_t at = static_cast<size_t>(e->verb);
    return at < args.size() ? args[at] : "";
}

void run_command(INVOCATION& c) {
    if (const COMMAND_ENTRY* e = find_command(c.command)) return e->run(c);
    report_syntax(c, "Invalid command '" + c.command + "'");
}

}  // namespace vbox
