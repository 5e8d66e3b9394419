// One invocation of the tool: the subcommand and its words as main() read
// them, the fault rules in force, and the answer the subcommand leaves
// behind (output, result code, exit status, and whether it was rejected or
// decided by a fault rule), which main() prints and records. The answers'
// two error forms are written here, so every command words them alike.
// Single-threaded, like the whole tool.
#ifndef STANDINS_VBOXMANAGE_INVOCATION_H
#define STANDINS_VBOXMANAGE_INVOCATION_H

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

// The progress line VirtualBox prints for an operation that takes a while.
extern const char* const PROGRESS;

// An error in VirtualBox's two-line form, with the code in "(0x...)".
void report_error(INVOCATION& c, unsigned code, const std::string& message, const char* component = "SessionMachine",
                  const char* iface = "IMachine");
// The machine's session is locked: another process (its VM process) holds it.
void report_session_locked(INVOCATION& c, const std::string& vm);
// A command or argument the stand-in does not accept: recorded as rejected.
void report_syntax(INVOCATION& c, const std::string& message);

}  // namespace vbox

#endif
