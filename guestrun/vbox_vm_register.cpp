// VBOX_VM: registration of an existing machine, removal of stale
// registrations and snapshots, run() which sorts out what an earlier run left
// behind and starts the machine, and the final clean-up.
//
// Removal is best effort: every command of deregister_vm() is issued even
// when the one before failed, and none of their results is reported.

#include "guestrun/vbox_vm.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"

namespace {

// Seconds cleanup() waits for VirtualBox to let go of the files.
const double CLEANUP_PAUSE = 5;

const char* const UUID_MARK = "(UUID: ";

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

// The identifier after the first "(UUID: " in `text`, up to the next ")"
// (or the end). False when there is no such mark.
bool find_uuid(const std::string& text, std::string& uuid) {
    size_t pos = text.find(UUID_MARK);
    if (pos == std::string::npos) return false;
    pos += strlen(UUID_MARK);
    size_t end = text.find(')', pos);
    uuid = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return true;
}

}  // namespace

int VBOX_VM::run(bool do_restore_snapshot) {
    int retval = is_registered();
    if (retval == ERR_TIMEOUT) return RUN_REGISTRATION_TIMEOUT;
    if (retval == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            retval = register_vm();
        } else {
            if (is_hdd_registered()) {
                retval = deregister_stale_vm();
                if (retval) return retval;
            }
            retval = create_vm();
        }
        if (retval) return retval;
    }
    // Any other answer of the registration query goes on as if registered.

    if (register_only) return ERR_FOPEN;

    vm_name = job_vm_name;
    poll(false);
    if (online && poweroff()) return ERR_NOT_EXITED;
    if (do_restore_snapshot) {
        retval = restore_snapshot();
        if (retval) return retval;
    }
    return start();
}

int VBOX_VM::is_registered() {
    std::string command = shell_command("showvminfo \"{}\" --machinereadable ", {job_vm_name});
    std::string output;
    int retval = vbm_popen(command, output, "registration detection", false, false, VBM_DEFAULT_TIMEOUT, true);
    if (retval == ERR_TIMEOUT) return retval;
    if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
    if (retval == 0 && contains(output, ("name=\"" + job_vm_name + "\"").c_str())) return 0;
    log_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", retval, command.c_str(), output.c_str());
    return retval;
}

bool VBOX_VM::is_vm_machine_configuration_available() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string path = slot_dir + "/" + job_vm_name + "/" + job_vm_name + ".vbox";
    return quern_file_exists(path.c_str());
}

bool VBOX_VM::is_hdd_registered() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string command = shell_command("showhdinfo \"{}/{}\" ", {slot_dir, image_filename});
    std::string output;
    int retval = vbm_popen(command, output, "hdd registration", false, false, VBM_DEFAULT_TIMEOUT, true);
    return retval == 0 && !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

int VBOX_VM::register_vm() {
    select_job_machine("Register");
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string command = shell_command("registervm \"{}/{}/{}.vbox\" ", {slot_dir, vm_name, vm_name});
    std::string output;
    return vbm_popen(command, output, "register", true, true, VBM_DEFAULT_TIMEOUT, true);
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string command = shell_command("showhdinfo \"{}/{}\" ", {slot_dir, image_filename});
    std::string output;
    int retval = vbm_popen(command, output, "get HDD info", true, true, VBM_DEFAULT_TIMEOUT, true);
    if (retval) return retval;

    // The image is attached to a machine we do not know: remove that machine
    // and keep the media files.
    std::string uuid;
    if (find_uuid(output, uuid)) {
        vm_name = uuid;
        deregister_vm(false);
        return 0;
    }

    // No machine holds the image: just forget the media.
    command = shell_command("closemedium disk \"{}/{}\" ", {slot_dir, image_filename});
    vbm_popen(command, output, "remove virtual disk", false, false, VBM_DEFAULT_TIMEOUT, true);
    if (enable_floppyio) {
        command = shell_command("closemedium floppy \"{}/{}\" ", {slot_dir, floppy_image_filename});
        vbm_popen(command, output, "remove virtual floppy disk", false, false, VBM_DEFAULT_TIMEOUT, true);
    }
    if (enable_isocontextualization) {
        command = shell_command("closemedium dvd \"{}/{}\" ", {slot_dir, iso_image_filename});
        vbm_popen(command, output, "remove virtual ISO 9660 disk", false, true, VBM_DEFAULT_TIMEOUT, true);
        if (enable_cache_disk) {
            command = shell_command("closemedium disk \"{}/{}\" ", {slot_dir, cache_disk_filename});
            vbm_popen(command, output, "remove virtual cache disk", false, true, VBM_DEFAULT_TIMEOUT, true);
        }
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string command, output;
    // Every command is quiet, unretried and traced; results are ignored.
    auto issue = [&](const char* label) { vbm_popen(command, output, label, false, false, VBM_DEFAULT_TIMEOUT, true); };
    const char* delete_option = delete_media ? "--delete " : "";

    log_msg("Deregistering VM.\n");
    cleanup_snapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        log_msg("Removing network bandwidth throttle group from VM.\n");
        command = shell_command("bandwidthctl \"{}\" remove \"{}_net\" ", {vm_name, vm_name});
        issue("network throttle group (remove)");
    }

    log_msg("Removing storage controller(s) from VM.\n");
    command = shell_command("storagectl \"{}\" --name \"Hard Disk Controller\" --remove ", {vm_name});
    issue("deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        command = shell_command("storagectl \"{}\" --name \"Floppy Controller\" --remove ", {vm_name});
        issue("deregister storage controller (floppy disk)");
    }

    log_msg("Removing VM from VirtualBox.\n");
    command = shell_command("unregistervm \"{}\" --delete ", {vm_name});
    issue("delete VM");

    if (enable_isocontextualization) {
        log_msg("Removing virtual ISO 9660 disk from VirtualBox.\n");
        command = shell_command("closemedium dvd \"{}/{}\" ", {slot_dir, iso_image_filename}) + delete_option;
        issue("remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            log_msg("Removing virtual cache disk from VirtualBox.\n");
            command = shell_command("closemedium disk \"{}/{}\" ", {slot_dir, cache_disk_filename}) + delete_option;
            issue("remove virtual cache disk");
        }
    } else {
        log_msg("Removing virtual disk drive from VirtualBox.\n");
        command = shell_command("closemedium disk \"{}/{}\" ", {slot_dir, image_filename}) + delete_option;
        issue("remove virtual disk");
    }
    if (enable_floppyio) {
        log_msg("Removing virtual floppy disk from VirtualBox.\n");
        command = shell_command("closemedium floppy \"{}/{}\" ", {slot_dir, floppy_image_filename}) + delete_option;
        issue("remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    // Routine clean-up after a checkpoint is logged; the wholesale removal
    // before deregistration is quiet.
    const bool log_error = !delete_active;
    std::string command = shell_command("snapshot \"{}\" list ", {vm_name});
    std::string output;
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", log_error, false, 0, true);
    if (retval) return retval;

    // Walk the listing's lines from the last to the first, so that children
    // go before their parents. A line is the text from one newline up to the
    // next; the text after the last newline is not a line.
    std::string listing = " \n" + output;
    size_t end = listing.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t begin = listing.rfind('\n', end - 1);
        if (begin == std::string::npos) break;
        std::string line = listing.substr(begin, end - begin);
        end = begin;

        if (contains(line, "does not have any snapshots")) return 0;
        if (!delete_active && contains(line, "*")) continue;  // the current snapshot stays
        std::string uuid;
        if (!find_uuid(line, uuid)) continue;
        log_msg("Deleting stale snapshot.\n");
        command = shell_command("snapshot \"{}\" delete \"{}\" ", {vm_name, uuid});
        retval = vbm_popen(command, output, "delete stale snapshot", log_error, false, 0, true);
        if (retval) return retval;
    }
    return 0;
}

void VBOX_VM::cleanup() {
    poweroff();
    deregister_vm(true);
    quern_sleep(CLEANUP_PAUSE);
}
