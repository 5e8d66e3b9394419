// Why a machine's power-up fails: the VirtualBox status names a start-error
// fault rule (or a host without hardware virtualization) makes startvm fail
// with, and how VirtualBox words each one in startvm's answer and in the
// VM process's VBox.log.
//
// Each entry follows the real sample named beside it; a name without an
// entry is worded "Failed to power up the virtual machine (NAME)", the
// stand-in's own wording, as no sample shows one.
//
// Plain data and pure functions; any thread.
#ifndef STANDINS_VBOXMANAGE_POWER_UP_ERRORS_H
#define STANDINS_VBOXMANAGE_POWER_UP_ERRORS_H

#include <string>

namespace vbox {

// The status a host without hardware virtualization fails with, as
// vboxlog_no_vmx_6.1.10.log shows.
extern const char* const NO_HWVIRT_STATUS;

// The message of a failed power-up: the text VBoxManage prints after
// "VBoxManage: error: " and the log's "aText={...}", status name included.
// `form` picks one of several real wordings of a status ("partition" for
// the second wording of VERR_NEM_VM_CREATE_FAILED); empty: the first.
std::string power_up_message(const std::string& status, const std::string& form);

// The lines VBox.log gets before the machine is powered off again (without
// time stamps, each ending in a line feed), for the release
// version_number() `release`.
std::string power_up_failure_log(const std::string& status, const std::string& form, int release);

// The last line a failed power-up writes into VBox.log:
// "Power up failed (vrc=NAME, rc=NS_ERROR_FAILURE (0X80004005))".
std::string power_up_failed_line(const std::string& status);

}  // namespace vbox

#endif
