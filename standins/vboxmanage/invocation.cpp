// The forms of an answer; see invocation.h.
#include "standins/vboxmanage/invocation.h"

#include <sys/utsname.h>

#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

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
        case VBOX_E_IPRT_ERROR:
            return "VBOX_E_IPRT_ERROR";
        case VBOX_E_INVALID_OBJECT_STATE:
            return "VBOX_E_INVALID_OBJECT_STATE";
        case VBOX_E_OBJECT_IN_USE:
            return "VBOX_E_OBJECT_IN_USE";
        case NS_ERROR_INVALID_ARG:
            return "NS_ERROR_INVALID_ARG";
        case NS_ERROR_FAILURE:
            return "NS_ERROR_FAILURE";
        case CO_E_SERVER_EXEC_FAILURE:
            return "CO_E_SERVER_EXEC_FAILURE";
        case RPC_S_SERVER_UNAVAILABLE:
            return "RPC_S_SERVER_UNAVAILABLE";
        // An unlisted code borrows this name, but report_error still prints its own digits:
        // 0x80BB0003 reads "NS_ERROR_FAILURE (0x80bb0003)".
        default:
            return "NS_ERROR_FAILURE";
    }
}

// Components are named "...Wrap" from 5.0 on ("MachineWrap"), plainly before.
static std::string component_name(const char* component) {
    std::string name = component;
    const std::string wrap = "Wrap";
    // The strict ">" leaves a name that is only "Wrap" whole. For a release before 5.0,
    // "MachineWrap" (11 characters) matches at offset 7 and is cut to "Machine"; "SessionMachine"
    // passes unchanged.
    bool wrapped = name.size() > wrap.size() && name.compare(name.size() - wrap.size(), wrap.size(), wrap) == 0;
    if (wrapped && !standin_release().at_least(V5_0)) name.resize(name.size() - wrap.size());
    return name;
}

void report_error(INVOCATION& c, unsigned code, const std::string& message, const char* component, const char* iface,
                  ERROR_ORIGIN origin) {
    // Text is appended, so earlier warnings stay in err, whereas the code and exit status below
    // are overwritten: the last report decides them.
    c.err += "VBoxManage: error: " + message + "\n";
    c.err += format("VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s%s\n", code_name(code),
                    code, component_name(component).c_str(), iface, origin == FROM_CALL ? ", callee nsISupports" : "");
    c.rc = code;
    c.exit_status = 1;
}

// The year of the copyright line: that of the first release of the
// configured major.minor version.
static int copyright_year(const RELEASE& r) {
    // Newest first, because the first row the release reaches wins. Version 6.1.x fails the three
    // 7.x rows and stops at 6.1.0, giving 2019; with the rows ascending it would stop at 4.1.0. A
    // new release goes on top.
    static const struct {
        int since;
        int year;
    } YEARS[] = {
        {version_number(7, 2, 0), 2025}, {version_number(7, 1, 0), 2024}, {version_number(7, 0, 0), 2022},
        {version_number(6, 1, 0), 2019}, {version_number(6, 0, 0), 2018}, {version_number(5, 2, 0), 2017},
        {version_number(5, 1, 0), 2016}, {version_number(5, 0, 0), 2015}, {version_number(4, 3, 0), 2013},
        {version_number(4, 2, 0), 2012}, {version_number(4, 1, 0), 2011},
    };
    for (const auto& y : YEARS) {
        if (r.at_least(y.since)) return y.year;
    }
    // Reached by releases older than 4.1.0.
    return 2010;
}

std::string logo() {
    const RELEASE& r = standin_release();
    return product_name(r) + " Command Line Management Interface Version " + r.version + "\n" +
           format("(C) 2005-%d Oracle Corporation\n", copyright_year(r)) + "All rights reserved.\n\n";
}

void report_complaint(INVOCATION& c, const std::string& message) {
    c.err += "VBoxManage: error: " + message + "\n";
    // A complaint is a failure with result code 0, so rc alone does not tell success; the exit
    // status does.
    c.rc = 0;
    c.exit_status = 1;
}

std::string kernel_module_warning() {
    struct utsname u;
    // The release field is read only when uname() succeeds, since u is otherwise uninitialised.
    std::string kernel = uname(&u) == 0 ? u.release : "unknown";
    return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
           "         available for the current kernel (" +
           kernel +
           ") or it failed to\n"
           "         load. Please recompile the kernel module and install it by\n"
           "\n"
           "           sudo /sbin/vboxconfig\n"
           "\n"
           "         You will not be able to start VMs until this problem is fixed.\n";
}

void report_session_locked(INVOCATION& c, const std::string& vm) {
    report_error(c, VBOX_E_INVALID_OBJECT_STATE,
                 "The machine '" + vm + "' is already locked for a session (or being unlocked)", "MachineWrap",
                 "IMachine");
}

}  // namespace vbox
