// VBOX_VM::create_vm(): turns the job fields of the record into a machine
// that VirtualBox has registered and configured, ready to start.
//
// Every step is one VBoxManage command through the runner. A step marked
// "stop" ends the creation with the runner's result; nothing is undone then:
// removing a half-built machine is the caller's business (cleanup()).

#include "guestrun/vbox_vm.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "guestrun/floppyio.h"
#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "lib/error_numbers.h"
#include "lib/network.h"
#include "runtime/app_init_data.h"
#include "runtime/quern_api.h"

namespace {

// One fixed configuration command of the creation. The template's first
// "{}" is vm_name, the second the record field `value` (when set); the log
// line has a %s for `value` when it is set.
struct CreateStep {
    const char* log_line;  // null: the step logs nothing
    const char* command;   // shell_command() template
    const char* label;
    bool log_and_retry;  // log_error and retry_failures together
    bool stop_on_failure;
    std::string VBOX_VM::*value;
};

// The steps after createvm, in order.
const CreateStep FIXED_STEPS[] = {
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

// Host address of a forwarding rule: the loopback address, or empty for a
// forward that listens on every host address.
const char* const LOOPBACK_ADDRESS = "127.0.0.1";

bool contains(const char* text, const char* needle) {
    return strstr(text, needle) != nullptr;
}

}  // namespace

int VBOX_VM::create_vm() {
    APP_INIT_DATA aid;
    quern_get_init_data_p(&aid);
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string command, output;
    int retval;

    vm_name = job_vm_name;
    log_msg("Create VM. (%s, slot#%d) \n", vm_name.c_str(), aid.slot);

    command = shell_command("createvm --name \"{}\" --basefolder \"{}\" --ostype \"{}\" --register",
                            {vm_name, slot_dir, os_name});
    retval = vbm_popen(command, output, "create", true, true, VBM_DEFAULT_TIMEOUT, true);
    if (retval) return retval;

    for (const CreateStep& step : FIXED_STEPS) {
        std::string value = step.value ? this->*step.value : std::string();
        if (step.log_line) log_msg(step.log_line, value.c_str());
        command = shell_command(step.command, {vm_name, value});
        retval =
            vbm_popen(command, output, step.label, step.log_and_retry, step.log_and_retry, VBM_DEFAULT_TIMEOUT, true);
        if (retval && step.stop_on_failure) return retval;
    }

    // Hardware acceleration: switched off when the host cannot offer it, when
    // we already run under a hypervisor, or when it failed before.
    bool disable_acceleration = false;
    const char* p_features = aid.host_info.p_features;
    if (!contains(p_features, "vmx") && !contains(p_features, "svm")) {
        log_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.\n");
        disable_acceleration = true;
    }
    if (contains(p_features, "hypervisor")) {
        log_msg("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
        disable_acceleration = true;
    }
    if (is_quern_client_version_newer(aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            log_msg(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
                "acceleration support.\n");
            disable_acceleration = true;
        }
    } else if (vm_cpu_count == "1") {
        // Older clients cannot report a failed acceleration, so a single-CPU
        // job is taken as the sign of an earlier failure.
        log_lines(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.\n"
            "NOTE: Upgrading to QUERN 7.2.16 or better may re-enable hardware acceleration.\n");
        disable_acceleration = true;
    }
    if (os_name.find("_64") == std::string::npos) {
        if (disable_acceleration) {
            log_msg("Disabling hardware acceleration support for virtualization.\n");
            command = shell_command("modifyvm \"{}\" --hwvirtex off ", {vm_name});
            retval = vbm_popen(command, output, "VT-x/AMD-V support", true, true, VBM_DEFAULT_TIMEOUT, true);
            if (retval) return retval;
        }
    } else if (disable_acceleration) {
        // A 64-bit guest cannot run without acceleration.
        log_msg(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration "
            "cannot support it.\n");
        return ERR_INVALID_PARAM;
    }

    log_msg("Adding storage controller to VM.\n");
    command = shell_command(
        "storagectl \"{}\" --name \"Hard Disk Controller\" --add \"{}\" --controller \"{}\" "
        "--hostiocache off ",
        {vm_name, vm_disk_controller_type, vm_disk_controller_model});
    if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA") {
        int port_count = 1;
        if (enable_isocontextualization) port_count = enable_cache_disk ? 3 : 2;
        command += "--sataportcount " + std::to_string(port_count);
    }
    retval = vbm_popen(command, output, "add storage controller (fixed disk)", true, true, VBM_DEFAULT_TIMEOUT, true);
    if (retval) return retval;

    if (enable_floppyio) {
        command = shell_command("storagectl \"{}\" --name \"Floppy Controller\" --add floppy ", {vm_name});
        retval = vbm_popen(command, output, "add storage controller (floppy)", true, true, VBM_DEFAULT_TIMEOUT, true);
        if (retval) return retval;
    }

    if (enable_isocontextualization) {
        log_msg("Adding virtual ISO 9660 disk drive to VM. (%s)\n", iso_image_filename.c_str());
        command = shell_command(
            "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
            "--type dvddrive --medium \"{}/{}\" ",
            {vm_name, slot_dir, iso_image_filename});
        retval = vbm_popen(command, output, "storage attach (ISO 9660 image)", true, true, VBM_DEFAULT_TIMEOUT, true);
        if (retval) return retval;
        if (enable_cache_disk) {
            log_msg("Adding virtual cache disk drive to VM. (%s)\n", cache_disk_filename.c_str());
            command = shell_command(
                "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 0 "
                "--device 0 --type hdd --setuuid \"\" --medium \"{}/{}\" ",
                {vm_name, slot_dir, cache_disk_filename});
            retval = vbm_popen(command, output, "storage attach (cached disk)", true, true, VBM_DEFAULT_TIMEOUT, true);
            if (retval) return retval;
        }
    } else {
        log_msg("Adding virtual disk drive to VM. (%s)\n", image_filename.c_str());
        command = shell_command(
            "storageattach \"{}\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
            "--type hdd --setuuid \"\" --medium \"{}/{}\" ",
            {vm_name, slot_dir, image_filename});
        retval = vbm_popen(command, output, "storage attach (fixed disk)", true, true, VBM_DEFAULT_TIMEOUT, true);
        if (retval) return retval;
    }

    if (is_virtualbox_version_newer(4, 2, 0)) {
        log_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
        command = shell_command("bandwidthctl \"{}\" add \"{}_net\" --type network --limit 1024G ", {vm_name, vm_name});
        retval = vbm_popen(command, output, "network throttle group (add)", true, true, VBM_DEFAULT_TIMEOUT, true);
        if (retval) return retval;
    }

    if (enable_floppyio) {
        // The record owns the channel from here on, ready or not.
        delete floppy;
        floppy = new FloppyIO(floppy_image_filename.c_str(), 0);
        if (!floppy->ready()) {
            log_lines("Creating virtual floppy image failed.\nError Code '%d' Error Message '%s'\n", floppy->error_code,
                      floppy->error_text.c_str());
            return ERR_FWRITE;
        }
        log_msg("Adding virtual floppy disk drive to VM.\n");
        command = shell_command(
            "storageattach \"{}\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
            "--medium \"{}/{}\" ",
            {vm_name, slot_dir, floppy_image_filename});
        retval = vbm_popen(command, output, "storage attach (floppy disk)", true, true, VBM_DEFAULT_TIMEOUT, true);
        if (retval) return retval;
    }

    if (enable_network) {
        set_network_access(true);
        if (pf_guest_port) {
            PORT_FORWARD pf;
            pf.guest_port = pf_guest_port;
            pf.host_port = pf_host_port;
            pf.is_remote = false;
            if (!pf.host_port) {
                retval = quern_get_port(false, pf.host_port);
                if (retval) return retval;
                pf_host_port = pf.host_port;
            }
            port_forwards.push_back(pf);
        }
        for (const PORT_FORWARD& pf : port_forwards) {
            log_msg("forwarding host port %d to guest port %d\n", pf.host_port, pf.guest_port);
            char rule[256];
            snprintf(rule, sizeof(rule), "guestrun,tcp,%s,%d,,%d", pf.is_remote ? "" : LOOPBACK_ADDRESS, pf.host_port,
                     pf.guest_port);
            command = shell_command("modifyvm \"{}\" --natpf1 \"{}\" ", {vm_name, rule});
            retval =
                vbm_popen(command, output, "add updated port forwarding rule", true, true, VBM_DEFAULT_TIMEOUT, true);
            if (retval) return retval;
        }
    }

    if (enable_remotedesktop) {
        log_msg("Enabling remote desktop for VM.\n");
        if (!is_extpack_installed()) {
            log_msg("Required extension pack not installed, remote desktop not enabled.\n");
        } else {
            retval = quern_get_port(false, rd_host_port);
            if (retval) return retval;
            // The console is open to whoever reaches the port (no
            // authentication), so it listens on the loopback address only.
            command = shell_command(
                "modifyvm \"{}\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
                "--vrdeauthtype null --vrdeport {} --vrdeaddress 127.0.0.1 ",
                {vm_name, std::to_string(rd_host_port)});
            retval = vbm_popen(command, output, "remote desktop", true, true, VBM_DEFAULT_TIMEOUT, true);
            if (retval) return retval;
        }
    }

    if (enable_shared_directory) {
        log_msg("Enabling shared directory for VM.\n");
        command =
            shell_command("sharedfolder add \"{}\" --name \"shared\" --hostpath \"{}/shared\"", {vm_name, slot_dir});
        retval = vbm_popen(command, output, "enable shared dir", true, true, VBM_DEFAULT_TIMEOUT, true);
        if (retval) return retval;
    }
    return 0;
}
