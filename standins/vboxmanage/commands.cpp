// The dispatch of subcommands; see commands.h.
#include "standins/vboxmanage/commands.h"

namespace vbox {

// Exit status of a usage error. storagectl ends its usage errors with 1, as
// the usage error of err_storagectl_sataportcount_4.3.0.txt does; the other
// subcommands with 2.
static const int USAGE_STATUS = 2;
static const int STORAGECTL_USAGE_STATUS = 1;

// Each row holds the name, the handler, the usage function, the position of the verb, the position
// of the machine and the usage error status. The two positions differ by command: controlvm takes
// the machine first and the verb second, sharedfolder the other way round. A null usage function
// keeps a row out of documented_commands().
static const COMMAND_ENTRY COMMANDS[] = {
    {"--version", cmd_version, nullptr, NOWHERE, NOWHERE, USAGE_STATUS},
    {"-V", cmd_version, nullptr, NOWHERE, NOWHERE, USAGE_STATUS},
    {"-v", cmd_version, nullptr, NOWHERE, NOWHERE, USAGE_STATUS},
    {"-version", cmd_version, nullptr, NOWHERE, NOWHERE, USAGE_STATUS},
    {"help", cmd_help, nullptr, FIRST_WORD, NOWHERE, USAGE_STATUS},
    {"list", cmd_list, syntax_list, FIRST_WORD, NOWHERE, USAGE_STATUS},
    {"showvminfo", cmd_showvminfo, syntax_showvminfo, NOWHERE, FIRST_WORD, USAGE_STATUS},
    {"registervm", cmd_registervm, syntax_registervm, NOWHERE, NOWHERE, USAGE_STATUS},
    {"unregistervm", cmd_unregistervm, syntax_unregistervm, NOWHERE, FIRST_WORD, USAGE_STATUS},
    {"createvm", cmd_createvm, syntax_createvm, NOWHERE, NOWHERE, USAGE_STATUS},
    {"modifyvm", cmd_modifyvm, syntax_modifyvm, NOWHERE, FIRST_WORD, USAGE_STATUS},
    {"startvm", cmd_startvm, syntax_startvm, NOWHERE, FIRST_WORD, USAGE_STATUS},
    {"controlvm", cmd_controlvm, syntax_controlvm, SECOND_WORD, FIRST_WORD, USAGE_STATUS},
    {"storagectl", cmd_storagectl, syntax_storagectl, NOWHERE, FIRST_WORD, STORAGECTL_USAGE_STATUS},
    {"storageattach", cmd_storageattach, syntax_storageattach, NOWHERE, FIRST_WORD, USAGE_STATUS},
    {"bandwidthctl", cmd_bandwidthctl, syntax_bandwidthctl, SECOND_WORD, FIRST_WORD, USAGE_STATUS},
    {"sharedfolder", cmd_sharedfolder, syntax_sharedfolder, FIRST_WORD, SECOND_WORD, USAGE_STATUS},
    {"closemedium", cmd_closemedium, syntax_closemedium, FIRST_WORD, NOWHERE, USAGE_STATUS},
    {"showhdinfo", cmd_showhdinfo, syntax_showhdinfo, NOWHERE, NOWHERE, USAGE_STATUS},
    {"snapshot", cmd_snapshot, syntax_snapshot, SECOND_WORD, FIRST_WORD, USAGE_STATUS},
    {"debugvm", cmd_debugvm, syntax_debugvm, SECOND_WORD, FIRST_WORD, USAGE_STATUS},
};

// The match is exact and case-sensitive, and an unknown name gives nullptr. The result points into
// the static table, so it stays valid for the whole run and must not be freed.
const COMMAND_ENTRY* find_command(const std::string& name) {
    for (const COMMAND_ENTRY& e : COMMANDS) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

// Keeps the order of the table, so moving a row there moves it here as well. The spellings of
// --version and help itself are left out.
std::vector<const COMMAND_ENTRY*> documented_commands() {
    std::vector<const COMMAND_ENTRY*> out;
    for (const COMMAND_ENTRY& e : COMMANDS) {
        if (e.syntax) out.push_back(&e);
    }
    return out;
}

// The position doubles as the index into args, the words after the subcommand. NOWHERE is ruled
// out before the cast to an unsigned type, and a word the caller did not type gives "" instead of
// a read past the end.
static std::string word_at(WORD_POSITION at, const std::vector<std::string>& args) {
    return at != NOWHERE && static_cast<size_t>(at) < args.size() ? args[at] : "";
}

// An empty answer has three causes that the caller cannot tell apart: an unknown command, a
// command without a verb, or a verb left off the command line. For "controlvm box poweroff" the
// answer is "poweroff".
std::string verb_of(const std::string& command, const std::vector<std::string>& args) {
    const COMMAND_ENTRY* e = find_command(command);
    return e ? word_at(e->verb, args) : "";
}

// Gives the word as typed, which may be a name or a UUID; it is not looked up in the registry, so
// the machine need not exist.
std::string machine_of(const std::string& command, const std::vector<std::string>& args) {
    const COMMAND_ENTRY* e = find_command(command);
    return e ? word_at(e->machine, args) : "";
}

std::string usage_of(const std::string& command) {
    std::string out = "Usage:\n\n";
    const COMMAND_ENTRY* e = find_command(command);
    if (e && e->syntax) return out + e->syntax();
    std::vector<const COMMAND_ENTRY*> all = documented_commands();
    for (size_t i = 0; i < all.size(); i++) out += (i ? "\n" : "") + all[i]->syntax();
    return out;
}

void report_syntax(INVOCATION& c, const std::string& message) {
    // The logo comes with a usage error even after -q, as in
    // err_storagectl_sataportcount_4.3.0.txt.
    c.err += logo() + usage_of(c.command) + "\n";
    c.err += "VBoxManage: error: " + message + "\n";
    const COMMAND_ENTRY* e = find_command(c.command);
    c.rc = 0;
    c.rejected = true;
    c.exit_status = e ? e->usage_status : USAGE_STATUS;
}

// Handlers return nothing; they leave their outcome in c, as an unknown command does through
// report_syntax.
void run_command(INVOCATION& c) {
    if (const COMMAND_ENTRY* e = find_command(c.command)) return e->run(c);
    report_syntax(c, "Invalid command '" + c.command + "'");
}

}  // namespace vbox
