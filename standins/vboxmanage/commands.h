// The subcommands of the stand-in. run_command() finds the subcommand an
// INVOCATION names and runs it; each reads its words from the INVOCATION,
// changes the state under the state lock and leaves its answer there.
//
// One entry point per subcommand, each in its own file (a small family
// shares one):
//   cmd_version.cpp       --version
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

// The action word of a command line, for fault rules ("pause" of
// "controlvm vm pause"); empty when the command has none.
std::string verb_of(const std::string& command, const std::vector<std::string>& args);

// Runs the subcommand c.command names; an unknown one is rejected.
void run_command(INVOCATION& c);

void cmd_version(INVOCATION& c);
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

}  // namespace vbox

#endif
