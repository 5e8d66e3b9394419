// The subcommands of the stand-in. Each reads its arguments from an INVOCATION,
// changes the state under the state lock and leaves its output, its result
// code and its exit status in the INVOCATION; main() prints and records them.
#ifndef STANDINS_VBOXMANAGE_COMMANDS_H
#define STANDINS_VBOXMANAGE_COMMANDS_H

#include <string>
#include <vector>

#include "standins/vboxmanage/faults.h"

namespace vbox {

// VirtualBox result codes the stand-in answers with.
const unsigned VBOX_E_OBJECT_NOT_FOUND = 0x80BB0001;
const unsigned VBOX_E_INVALID_VM_STATE = 0x80BB0002;
const unsigned VBOX_E_FILE_ERROR = 0x80BB0004;
const unsigned VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007;  // session locked
const unsigned VBOX_E_OBJECT_IN_USE = 0x80BB000C;
const unsigned E_INVALIDARG = 0x80070057;
const unsigned NS_ERROR_FAILURE = 0x80004005;
const unsigned CO_E_SERVER_EXEC_FAILURE = 0x80080005;
const unsigned RPC_S_SERVER_UNAVAILABLE = 0x800706BA;

const char* code_name(unsigned code);

struct INVOCATION {
    std::string home;               // the user home
    std::string command;            // the subcommand, e.g. "modifyvm"
    std::vector<std::string> args;  // the words after it
    std::string out;                // standard output
    std::string err;                // standard error
    unsigned rc = 0;                // result code; 0 on success
    bool rejected = false;          // unknown command or wrong argument form
    bool injected = false;          // a fault rule decided the answer
    int exit_status = 0;
    FAULT_RULES faults;
};

// An error in VirtualBox's two-line form, with the code in "(0x...)".
void report_error(INVOCATION& c, unsigned code, const std::string& message, const char* component = "SessionMachine",
                  const char* iface = "IMachine");
// The machine's session is locked: another process (its VM process) holds it.
void report_session_locked(INVOCATION& c, const std::string& vm);
// A command or argument the stand-in does not accept: recorded as rejected.
void report_syntax(INVOCATION& c, const std::string& message);

// The action word of a command line, for fault rules ("pause" of
// "controlvm vm pause"); empty when the command has none.
std::string verb_of(const std::string& command, const std::vector<std::string>& args);

void run_command(INVOCATION& c);

}  // namespace vbox

#endif
