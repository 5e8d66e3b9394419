// Failed power-ups; see power_up_errors.h.
#include "standins/vboxmanage/power_up_errors.h"

#include "standins/vboxmanage/store.h"

namespace vbox {

const char* const NO_HWVIRT_STATUS = "VERR_VMX_NO_VMX";

namespace {

struct POWER_UP_ERROR {
    const char* status;
    const char* form;     // "" for the first wording of a status
    const char* message;  // without the status in brackets
    int detail;           // the status as a number (aResultDetail); 0: no sample shows it
    bool nem;             // raised by the Hyper-V (NEM) back-end, which logs its own lines first
};

const POWER_UP_ERROR ERRORS[] = {
    // vboxlog_no_vmx_6.1.10.log
    {"VERR_VMX_NO_VMX", "", "VT-x is not available", -4009, false},
    // err_startvm_svm_disabled.txt
    {"VERR_SVM_DISABLED", "", "AMD-V is disabled in the BIOS (or by the host OS)", 0, false},
    // vboxlog_svm_in_use_gui_7.x.txt (the dialog adds a full stop)
    {"VERR_SVM_IN_USE", "",
     "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, recompile your kernel "
     "and reboot",
     0, false},
    // vboxlog_nem_vm_create_failed_6.0_win.log
    {"VERR_NEM_VM_CREATE_FAILED", "", "Call to WHvSetupPartition failed: ERROR_SUCCESS (Last=0xc000000d/87)", -6805,
     true},
    // err_startvm_nem_partition_6.1.24_win11.txt
    {"VERR_NEM_VM_CREATE_FAILED", "partition",
     "Failed to get device handle and/or partition ID for 00000000018dfd50 (hPartitionDevice=0000000000000a51, "
     "Last=0xc0000002/1)",
     -6805, true},
    // issue reports of Hyper-V hosts; no sample file
    {"VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT", "", "Raw-mode is unavailable courtesy of Hyper-V", 0, false},
    // vboxlog_unresolved_error_7.2.2_memory.txt (the dialog adds a full stop)
    {"VERR_UNRESOLVED_ERROR", "", "Unresolved (unknown) host platform error.", 0, false},
};

const POWER_UP_ERROR* find_error(const std::string& status, const std::string& form) {
    const POWER_UP_ERROR* first = nullptr;
    for (const POWER_UP_ERROR& e : ERRORS) {
        if (status != e.status) continue;
        if (form == e.form) return &e;
        if (!first) first = &e;
    }
    return first;
}

}  // namespace

std::string power_up_message(const std::string& status, const std::string& form) {
    const POWER_UP_ERROR* e = find_error(status, form);
    if (!e) return "Failed to power up the virtual machine (" + status + ")";
    return std::string(e->message) + " (" + status + ")";
}

std::string power_up_failure_log(const std::string& status, const std::string& form, int release) {
    const POWER_UP_ERROR* e = find_error(status, form);
    std::string out;
    if (e && e->nem) {
        // The NEM back-end exists only in the Windows builds; its lines name
        // the build's own source path.
        out += format(
            "VMSetError: F:\\tinderbox\\win-%d.%d\\src\\VBox\\VMM\\VMMR3\\NEMR3Native-win.cpp(1463) int __cdecl "
            "nemR3NativeInitAfterCPUM(struct VM *); rc=%s\n",
            release / 10000, release / 100 % 100, status.c_str());
        out += std::string("VMSetError: ") + e->message + "\n";
        out += "NEM: Destroying partition 0000000001cb9230 with its 0 VCpus...\n";
    }
    if (e && e->detail != 0) {
        out += format(
            "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
            "aComponent={ConsoleWrap} aText={%s}, preserve=false aResultDetail=%d\n",
            power_up_message(status, form).c_str(), e->detail);
    }
    return out;
}

std::string power_up_failed_line(const std::string& status) {
    return "Power up failed (vrc=" + status + ", rc=NS_ERROR_FAILURE (0X80004005))\n";
}

}  // namespace vbox
