// The subcommands of the stand-in. run_command() finds the subcommand an
// INVOCATION names and runs it; each reads its words from the INVOCATION,
// changes the state under the state lock and leaves its answer there.
//
// One entry point per subcommand, each in its own file (a small family
// shares one), with the syntax its usage text shows beside its parser:
//   cmd_version.cpp       --version, -V
//   cmd_help.cpp          help [SUBCOMMAND]
//   cmd_createvm.cpp      createvm
//   cmd_register.cpp      registervm, unregistervm
//   cmd_modifyvm.cpp      modifyvm
//   cmd_storage.cpp       storagectl, storageattach
//   cmd_bandwidthctl.cpp  bandwidthctl
//   cmd_sharedfolder.cpp  sharedfolder
//   cmd_closemedium.cpp   closemedium
//   cmd_info.cpp          showvminfo, showhdinfo
//   cmd_snapshot.cpp      snapshot
//   cmd_run.cpp           startvm, controlvm
//   cmd_debugvm.cpp       debugvm
//   cmd_list.cpp          list
#ifndef STANDINS_VBOXMANAGE_COMMANDS_H
#define STANDINS_VBOXMANAGE_COMMANDS_H

#include <string>
#include <vector>

#include "standins/vboxmanage/invocation.h"

namespace vbox {

// Where a word of a subcommand stands among the words after it.
enum WORD_POSITION {
    NOWHERE = -1,
    FIRST_WORD = 0,   // "list vms", "sharedfolder add vm ..."
    SECOND_WORD = 1,  // "controlvm vm pause", "sharedfolder add vm ..."
};

struct COMMAND_ENTRY {
    const char* name;
    void (*run)(INVOCATION&);
    std::string (*syntax)();  // the usage text; nullptr for --version
    WORD_POSITION verb;       // the action word, for fault rules
    WORD_POSITION machine;    // the machine it addresses, by name or UUID
    int usage_status;         // exit status of a usage error
};

// The subcommand called `name`, or nullptr.
const COMMAND_ENTRY* find_command(const std::string& name);
// Every subcommand with a usage text, in the order the general usage lists
// them.
std::vector<const COMMAND_ENTRY*> documented_commands();

// The action word of a command line, for fault rules ("pause" of
// "controlvm vm pause"); empty when the command has none.
std::string verb_of(const std::string& command, const std::vector<std::string>& args);
// The machine a command line addresses ("vm" of "controlvm vm pause");
// empty when it addresses none.
std::string machine_of(const std::string& command, const std::vector<std::string>& args);

// "Usage:", a blank line and the usage text of `command`; of every
// subcommand when `command` has none.
std::string usage_of(const std::string& command);
// A usage error of the subcommand: the logo, its usage text and the
// error line; recorded as rejected, with the subcommand's usage status.
void report_syntax(INVOCATION& c, const std::string& message);
// Runs the subcommand c.command names; an unknown one is rejected.
void run_command(INVOCATION& c);

void cmd_version(INVOCATION& c);
void cmd_help(INVOCATION& c);
void cmd_createvm(INVOCATION& c);
void cmd_registervm(INVOCATION& c);
void cmd_unregistervm(INVOCATION& c);
void cmd_modifyvm(INVOCATION& c);
void cmd_storagectl(INVOCATION& c);
void cmd_storageattach(INVOCATION& c);
void cmd_bandwidthctl(INVOCATION& c);
void cmd_sharedfolder(INVOCATION& c);
void cmd_closemedium(INVOCATION& c);
void cmd_showvminfo(INVOCATION& c);
void cmd_showhdinfo(INVOCATION& c);
void cmd_snapshot(INVOCATION& c);
void cmd_startvm(INVOCATION& c);
void cmd_controlvm(INVOCATION& c);
void cmd_debugvm(INVOCATION& c);
void cmd_list(INVOCATION& c);

// The usage texts, in the form VBoxManage prints them under "Usage:".
std::string syntax_createvm();
std::string syntax_registervm();
std::string syntax_unregistervm();
std::string syntax_modifyvm();
std::string syntax_storagectl();
std::string syntax_storageattach();
std::string syntax_bandwidthctl();
std::string syntax_sharedfolder();
std::string syntax_closemedium();
std::string syntax_showvminfo();
std::string syntax_showhdinfo();
std::string syntax_snapshot();
std::string syntax_startvm();
std::string syntax_controlvm();
std::string syntax_debugvm();
std::string syntax_list();

}  // namespace vbox

#endif
