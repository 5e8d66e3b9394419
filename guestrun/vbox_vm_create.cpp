// VBOX_VM::create_vm(): turns the job fields of the record into a machine
// that VirtualBox has registered and configured, ready to start.
//
// The creation is a row of steps, each one or a few VBoxManage commands
// through the runner: the machine itself, the fixed settings of the table
// below, then what the job and the host decide (acceleration, storage,
// bandwidth group, floppy, network, remote desktop, shared folder). The
// first step that fails ends the creation with its code; nothing is undone
// then: removing a half-built machine is the caller's business (cleanup()).

#include "guestrun/vbox_vm.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "lib/error_numbers.h"
#include "lib/floppyio.h"
#include "lib/network.h"
#include "runtime/app_init_data.h"
#include "runtime/quern_api.h"

namespace {

// One fixed configuration command of the creation. The template's first
// "{}" is vm_name, the second the record field `value` (when set); the log
// line has a %s for `value` when it is set.
struct CREATE_STEP {
    const char* log_line;  // null: the step logs nothing
    const char* command;   // shell_command() template
    const char* label;
    bool log_and_retry;  // log_error and retry_failures together
    bool stop_on_failure;
    std::string VBOX_VM::*value;
};

// The fixed settings after createvm, in order. A failure of the six that
// switch devices off (or of the description) is no reason to stop: an
// older VirtualBox may not know the option.
const CREATE_STEP FIXED_STEPS[] = {
    {nullptr, "modifyvm \"{}\" --description \"{}\" ", "modifydescription", false, false, &VBOX_VM::vm_description},
    {"Setting CPU Count for VM. (%s)\n", "modifyvm \"{}\" --cpus {} ", "modifycpu", true, true, &VBOX_VM::vm_cpu_count},
    {"Setting Memory Size for VM. (%sMB)\n", "modifyvm \"{}\" --memory {} ", "modifymem", true, true,
     &VBOX_VM::memory_size_mb},
    {"Setting Chipset Options for VM.\n", "modifyvm \"{}\" --acpi on --ioapic on ", "modifychipset", true, true,
     nullptr},
    {"Setting Boot Options for VM.\n", "modifyvm \"{}\" --boot1 disk --boot2 none --boot3 none --boot4 none ",
     "modifyboot", true, true, nullptr},
    {"Setting Network Configuration for VM.\n", "modifyvm \"{}\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
     "modifynetwork", true, true, nullptr},
    {"Disabling USB Support for VM.\n", "modifyvm \"{}\" --usb off ", "modifyusb", false, false, nullptr},
    {"Disabling COM Port Support for VM.\n", "modifyvm \"{}\" --uart1 off --uart2 off ", "modifycom", false, false,
     nullptr},
    {"Disabling LPT Port Support for VM.\n", "modifyvm \"{}\" --lpt1 off --lpt2 off ", "modifylpt", false, false,
     nullptr},
    {"Disabling Audio Support for VM.\n", "modifyvm \"{}\" --audio none ", "modifyaudio", false, false, nullptr},
    {"Disabling Clipboard Support for VM.\n", "modifyvm \"{}\" --clipboard disabled ", "modifyclipboard", false, false,
     nullptr},
    {"Disabling Drag and Drop Support for VM.\n", "modifyvm \"{}\" --draganddrop disabled ", "modifydragdrop", false,
     false, nullptr},
};

// A disk or floppy image of the slot attached to the machine: the log line
// (with a %s for the file name), the shell_command() template with the
// machine, the slot directory and the file, the runner's label, the file.
struct MEDIUM {
    const char* log_line;
    const char* command;
    const char* label;
    std::string VBOX_VM::*file;
};

// The job's own disk and the cache disk take the same place, port 0 of the
// disk controller; with ISO contextualization the ISO image is on port 1.
const char* const HDD_ATTACH =
    "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" "
    "--medium \"{}/{}\" ";
const MEDIUM DISK_IMAGE = {"Adding virtual disk drive to VM. (%s)\n", HDD_ATTACH, "storage attach (fixed disk)",
                           &VBOX_VM::image_filename};
const MEDIUM CACHE_DISK = {"Adding virtual cache disk drive to VM. (%s)\n", HDD_ATTACH, "storage attach (cached disk)",
                           &VBOX_VM::cache_disk_filename};
const MEDIUM ISO_IMAGE = {"Adding virtual ISO 9660 disk drive to VM. (%s)\n",
                          "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
                          "--type dvddrive --medium \"{}/{}\" ",
                          "storage attach (ISO 9660 image)", &VBOX_VM::iso_image_filename};
const MEDIUM FLOPPY_IMAGE = {
    "Adding virtual floppy disk drive to VM.\n",
    "storageattach \"{}\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"{}/{}\" ",
    "storage attach (floppy disk)", &VBOX_VM::floppy_image_filename};

// Host address of a forwarding rule: the loopback address, or empty for a
// forward that listens on every host address.
const char* const LOOPBACK_ADDRESS = "127.0.0.1";
// The name of the machine's first forwarding rule; the others are numbered.
const char* const FORWARD_RULE_NAME = "guestrun";

bool contains(const char* text, const char* needle) {
    return strstr(text, needle) != nullptr;
}

// One command of the creation that counts: logged and retried on failure,
// the usual time limit, traced. The runner's result.
int issue(VBOX_VM& vm, std::string command, const char* label) {
    std::string output;
    return vm.vbm_popen(command, output, label, /*log_error=*/true, /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT,
                        /*log_trace=*/true);
}

int attach_medium(VBOX_VM& vm, const std::string& slot_dir, const MEDIUM& medium) {
    const std::string& file = vm.*medium.file;
    log_msg(medium.log_line, file.c_str());
    return issue(vm, shell_command(medium.command, {vm.vm_name, slot_dir, file}), medium.label);
}

// ---- The steps, in their order

// The machine, in the slot directory, registered with VirtualBox.
int register_new_machine(VBOX_VM& vm, const std::string& slot_dir) {
    return issue(vm,
                 shell_command("createvm --name \"{}\" --basefolder \"{}\" --ostype \"{}\" --register",
                               {vm.vm_name, slot_dir, vm.os_name}),
                 "create");
}

int apply_fixed_settings(VBOX_VM& vm) {
    for (const CREATE_STEP& step : FIXED_STEPS) {
        std::string value = step.value ? vm.*step.value : std::string();
        if (step.log_line) log_msg(step.log_line, value.c_str());
        std::string command = shell_command(step.command, {vm.vm_name, value});
        std::string output;
        int rc = vm.vbm_popen(command, output, step.label, step.log_and_retry, step.log_and_retry, VBM_DEFAULT_TIMEOUT,
                              /*log_trace=*/true);
        if (rc && step.stop_on_failure) return rc;
    }
    return 0;
}

// Whether hardware acceleration has to be switched off: the host cannot
// offer it, we already run under a hypervisor, or it failed before. Every
// reason that applies is logged.
bool acceleration_must_be_off(const VBOX_VM& vm, APP_INIT_DATA& aid) {
    bool off = false;
    const char* p_features = aid.host_info.p_features;
    if (!contains(p_features, "vmx") && !contains(p_features, "svm")) {
        log_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration "
            "support.\n");
        off = true;
    }
    if (contains(p_features, "hypervisor")) {
        log_msg("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
        off = true;
    }
    if (is_quern_client_version_newer(aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            log_msg(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration "
                "support.\n");
            off = true;
        }
    } else if (vm.vm_cpu_count == "1") {
        // Older clients cannot report a failed acceleration, so a single-CPU
        // job is taken as the sign of an earlier failure.
        log_lines(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.\n"
            "NOTE: Upgrading to QUERN 7.2.16 or better may re-enable hardware acceleration.\n");
        off = true;
    }
    return off;
}

// Switches acceleration off when it has to be, judged on a fresh copy of
// the task description; a 64-bit guest cannot run without it:
// ERR_INVALID_PARAM.
int configure_acceleration(VBOX_VM& vm) {
    APP_INIT_DATA aid;
    quern_get_init_data_p(&aid);
    if (!acceleration_must_be_off(vm, aid)) return 0;
    if (vm.os_name.find("_64") != std::string::npos) {
        log_msg(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot "
            "support it.\n");
        return ERR_INVALID_PARAM;
    }
    log_msg("Disabling hardware acceleration support for virtualization.\n");
    return issue(vm, shell_command("modifyvm \"{}\" --hwvirtex off ", {vm.vm_name}), "VT-x/AMD-V support");
}

// The disk controller; a SATA one gets a port for each disk it will hold.
// The option was renamed in VirtualBox 4.3.0, which refuses the old name;
// a version that cannot be read is taken for a current one.
int add_disk_controller(VBOX_VM& vm) {
    log_msg("Adding storage controller to VM.\n");
    std::string command = shell_command(
        "storagectl \"{}\" --name \"Hard Disk Controller\" --add \"{}\" --controller \"{}\" --hostiocache off ",
        {vm.vm_name, vm.vm_disk_controller_type, vm.vm_disk_controller_model});
    if (vm.vm_disk_controller_type == "sata" || vm.vm_disk_controller_type == "SATA") {
        int port_count = 1;
        if (vm.enable_isocontextualization) port_count = vm.enable_cache_disk ? 3 : 2;
        bool old_name = vm.is_virtualbox_version_older(4, 3, 0);
        command += (old_name ? "--sataportcount " : "--portcount ") + std::to_string(port_count);
    }
    return issue(vm, command, "add storage controller (fixed disk)");
}

// The controllers (the floppy one only for the floppy channel), then the
// disks: the ISO image with the cache disk behind it, or else the job's own
// disk image.
int attach_storage(VBOX_VM& vm, const std::string& slot_dir) {
    int rc = add_disk_controller(vm);
    if (rc) return rc;
    if (vm.enable_floppyio) {
        rc = issue(vm, shell_command("storagectl \"{}\" --name \"Floppy Controller\" --add floppy ", {vm.vm_name}),
                   "add storage controller (floppy)");
        if (rc) return rc;
    }
    if (!vm.enable_isocontextualization) return attach_medium(vm, slot_dir, DISK_IMAGE);
    rc = attach_medium(vm, slot_dir, ISO_IMAGE);
    if (rc == 0 && vm.enable_cache_disk) rc = attach_medium(vm, slot_dir, CACHE_DISK);
    return rc;
}

// The group whose limit set_network_usage() changes; VirtualBox 4.2.0 and
// older have none.
int add_bandwidth_group(VBOX_VM& vm) {
    if (!vm.is_virtualbox_version_newer(4, 2, 0)) return 0;
    log_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    return issue(
        vm, shell_command("bandwidthctl \"{}\" add \"{}_net\" --type network --limit 1024G ", {vm.vm_name, vm.vm_name}),
        "network throttle group (add)");
}

// The floppy channel on a fresh image, and the image attached. The record
// owns the channel from here on, ready or not.
int attach_floppy(VBOX_VM& vm, const std::string& slot_dir) {
    if (!vm.enable_floppyio) return 0;
    delete vm.floppy;
    vm.floppy = new FloppyIO(vm.floppy_image_filename.c_str(), 0);
    if (!vm.floppy->ready()) {
        log_lines("Creating virtual floppy image failed.\nError Code '%d' Error Message '%s'\n", vm.floppy->error_code,
                  vm.floppy->error_text.c_str());
        return ERR_FWRITE;
    }
    return attach_medium(vm, slot_dir, FLOPPY_IMAGE);
}

// The forward of the job's pf_guest_port, appended after the job file's
// forwards: on pf_host_port, or on a free port found now and kept there.
int append_guest_port_forward(VBOX_VM& vm) {
    PORT_FORWARD pf;
    pf.guest_port = vm.pf_guest_port;
    pf.host_port = vm.pf_host_port;
    pf.is_remote = false;
    if (!pf.host_port) {
        int rc = quern_get_port(/*is_remote=*/false, pf.host_port);
        if (rc) return rc;
        vm.pf_host_port = pf.host_port;
    }
    vm.port_forwards.push_back(pf);
    return 0;
}

// The name of the machine's NAT rule number `index` (from 0): VirtualBox
// refuses a second rule of a name it already has, so the first is
// "guestrun" and each later one "guestrun_<index + 1>".
std::string forward_rule_name(size_t index) {
    if (index == 0) return FORWARD_RULE_NAME;
    return std::string(FORWARD_RULE_NAME) + "_" + std::to_string(index + 1);
}

// "<name>,tcp,<host address>,<host port>,,<guest port>" for the machine's
// rule number `index`.
std::string forward_rule(const PORT_FORWARD& pf, size_t index) {
    char rule[256];
    snprintf(rule, sizeof(rule), "%s,tcp,%s,%d,,%d", forward_rule_name(index).c_str(),
             pf.is_remote ? "" : LOOPBACK_ADDRESS, pf.host_port, pf.guest_port);
    return rule;
}

// With the network enabled: connects the cable (the fixed settings left it
// unplugged; the result is not looked at), then adds a rule for every port
// forward.
int add_port_forwards(VBOX_VM& vm) {
    if (!vm.enable_network) return 0;
    vm.set_network_access(true);
    if (vm.pf_guest_port) {
        int rc = append_guest_port_forward(vm);
        if (rc) return rc;
    }
    for (size_t i = 0; i < vm.port_forwards.size(); ++i) {
        const PORT_FORWARD& pf = vm.port_forwards[i];
        log_msg("forwarding host port %d to guest port %d\n", pf.host_port, pf.guest_port);
        int rc = issue(vm, shell_command("modifyvm \"{}\" --natpf1 \"{}\" ", {vm.vm_name, forward_rule(pf, i)}),
                       "add updated port forwarding rule");
        if (rc) return rc;
    }
    return 0;
}

// The console on a free port, when the extension pack that serves it is
// installed; without it the job runs without one.
int enable_remote_desktop(VBOX_VM& vm) {
    if (!vm.enable_remotedesktop) return 0;
    log_msg("Enabling remote desktop for VM.\n");
    if (!vm.is_extpack_installed()) {
        log_msg("Required extension pack not installed, remote desktop not enabled.\n");
        return 0;
    }
    int rc = quern_get_port(/*is_remote=*/false, vm.rd_host_port);
    if (rc) return rc;
    // The console is open to whoever reaches the port (no authentication),
    // so it listens on the loopback address only.
    return issue(
        vm,
        shell_command("modifyvm \"{}\" --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null "
                      "--vrdeport {} --vrdeaddress 127.0.0.1 ",
                      {vm.vm_name, std::to_string(vm.rd_host_port)}),
        "remote desktop");
}

// The slot's directory "shared" as the guest's shared folder.
int enable_shared_folder(VBOX_VM& vm, const std::string& slot_dir) {
    if (!vm.enable_shared_directory) return 0;
    log_msg("Enabling shared directory for VM.\n");
    return issue(
        vm, shell_command("sharedfolder add \"{}\" --name \"shared\" --hostpath \"{}/shared\"", {vm.vm_name, slot_dir}),
        "enable shared dir");
}

}  // namespace

int VBOX_VM::create_vm() {
    select_job_machine("Create");
    std::string slot_dir;
    get_slot_directory(slot_dir);
    int rc = register_new_machine(*this, slot_dir);
    if (rc == 0) rc = apply_fixed_settings(*this);
    if (rc == 0) rc = configure_acceleration(*this);
    if (rc == 0) rc = attach_storage(*this, slot_dir);
    if (rc == 0) rc = add_bandwidth_group(*this);
    if (rc == 0) rc = attach_floppy(*this, slot_dir);
    if (rc == 0) rc = add_port_forwards(*this);
    if (rc == 0) rc = enable_remote_desktop(*this);
    if (rc == 0) rc = enable_shared_folder(*this, slot_dir);
    return rc;
}
