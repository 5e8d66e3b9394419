// The forms of an answer; see invocation.h.
#include "standins/vboxmanage/invocation.h"

#include "standins/vboxmanage/store.h"

namespace vbox {

const char* const PROGRESS = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

const char* code_name(unsigned code) {
    switch (code) {
        case VBOX_E_OBJECT_NOT_FOUND:
            return "VBOX_E_OBJECT_NOT_FOUND";
        case VBOX_E_INVALID_VM_STATE:
            return "VBOX_E_INVALID_VM_STATE";
        case VBOX_E_FILE_ERROR:
            return "VBOX_E_FILE_ERROR";
        case VBOX_E_INVALID_OBJECT_STATE:
            return "VBOX_E_INVALID_OBJECT_STATE";
        case VBOX_E_OBJECT_IN_USE:
            return "VBOX_E_OBJECT_IN_USE";
        case E_INVALIDARG:
            return "E_INVALIDARG";
        case NS_ERROR_FAILURE:
            return "NS_ERROR_FAILURE";
        case CO_E_SERVER_EXEC_FAILURE:
            return "CO_E_SERVER_EXEC_FAILURE";
        case RPC_S_SERVER_UNAVAILABLE:
            return "RPC_S_SERVER_UNAVAILABLE";
        default:
            return "NS_ERROR_FAILURE";
    }
}

void report_error(INVOCATION& c, unsigned code, const std::string& message, const char* component, const char* iface) {
    c.err += "VBoxManage: error: " + message + "\n";
    c.err += format("VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s\n", code_name(code), code,
                    component, iface);
    c.rc = code;
    c.exit_status = 1;
}

void report_syntax(INVOCATION& c, const std::string& message) {
    c.err += "VBoxManage: error: " + message + "\n";
    c.err += format(
        "VBoxManage: error: Details: code E_INVALIDARG (0x%08x), component VBoxManage, "
        "interface ICommandLine\n",
        E_INVALIDARG);
    c.rc = E_INVALIDARG;
    c.rejected = true;
    c.exit_status = 2;
}

void report_session_locked(INVOCATION& c, const std::string& vm) {
    report_error(c, VBOX_E_INVALID_OBJECT_STATE,
                 "The machine '" + vm + "' is already locked for a session (or being unlocked)", "MachineWrap",
                 "IMachine");
}

}  // namespace vbox
