// One invocation of the tool: the subcommand and its words as main() read
// them, the fault rules in force, and the answer the subcommand leaves
// behind (output, result code, exit status, and whether it was rejected or
// decided by a fault rule), which main() prints and records. The answers'
// error forms are written here, so every command words them alike:
//
// - an error of VirtualBox: "VBoxManage: error: TEXT" and a Details line
//   with the result code, component and interface; exit status 1;
// - a usage error (unknown option, missing or malformed argument, unknown
//   subcommand): the logo, the subcommand's usage text and
//   "VBoxManage: error: TEXT", with no result code; exit status 2 (1 for
//   storagectl); written by report_syntax in commands.h, beside the usage
//   texts it quotes;
// - VBoxManage's own complaint about its words after they were read ("Could
//   not find a controller named ..."): only "VBoxManage: error: TEXT", no
//   result code; exit status 1.
//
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
const unsigned VBOX_E_IPRT_ERROR = 0x80BB0005;
const unsigned VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007;  // session locked
const unsigned VBOX_E_OBJECT_IN_USE = 0x80BB000C;
const unsigned NS_ERROR_INVALID_ARG = 0x80070057;  // E_INVALIDARG on Windows
const unsigned NS_ERROR_FAILURE = 0x80004005;
const unsigned CO_E_SERVER_EXEC_FAILURE = 0x80080005;
const unsigned RPC_S_SERVER_UNAVAILABLE = 0x800706BA;

const char* code_name(unsigned code);

struct INVOCATION {
    std::string home;               // the user home
    std::string command;            // the subcommand, e.g. "modifyvm"
    std::vector<std::string> args;  // the words after it
    bool quiet = false;             // -q or --nologo: no logo before the output
    std::string out;                // standard output
    std::string err;                // standard error
    unsigned rc = 0;                // result code; 0 on success
    bool rejected = false;          // unknown command or wrong argument form
    bool injected = false;          // a fault rule decided the answer
    bool no_driver = false;         // the kernel-module warning was given: no VM can start
    int exit_status = 0;
    FAULT_RULES faults;
};

// The progress line VirtualBox prints for an operation that takes a while.
extern const char* const PROGRESS;

// Where a VirtualBox error comes from. An error of an API call names its
// callee on the Details line; one that a progress object carries (the
// power-up of startvm) does not.
enum ERROR_ORIGIN { FROM_CALL, FROM_PROGRESS };

// An error of VirtualBox, with the code in "(0x...)". Before 5.0 the
// components have no "Wrap" at the end of their names.
void report_error(INVOCATION& c, unsigned code, const std::string& message, const char* component = "SessionMachine",
                  const char* iface = "IMachine", ERROR_ORIGIN origin = FROM_CALL);
// The machine's session is locked: another process (its VM process) holds it.
void report_session_locked(INVOCATION& c, const std::string& vm);
// VBoxManage's own complaint, without a result code.
void report_complaint(INVOCATION& c, const std::string& message);

// The logo VBoxManage prints first unless told -q: product, release and
// copyright, and a blank line.
std::string logo();
// The warning Linux hosts print before the output while the vboxdrv kernel
// module is not loaded, naming this host's kernel, as in
// version_5.2.6_vboxdrv_warning.txt.
std::string kernel_module_warning();

}  // namespace vbox

#endif
