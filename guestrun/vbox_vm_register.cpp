// VBOX_VM: registration of an existing machine, removal of stale
// registrations and snapshots, run() which sorts out what an earlier run left
// behind and starts the machine, and the final clean-up.
//
// Removal is best effort: every command of deregister_vm() is issued even
// when the one before failed, and none of their results is reported.

#include "guestrun/vbox_vm.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "guestrun/vbox_output.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

// Seconds cleanup() waits for VirtualBox to let go of the files.
const double CLEANUP_PAUSE = 5;

const char* const UUID_MARK = "(UUID: ";
// What "snapshot VM list" answers for a machine without snapshots.
const char* const NO_SNAPSHOTS_TEXT = "does not have any snapshots";
// A snapshot's line in that listing: "   Name: <name> (UUID: <id>)", and
// " *" after it for the current one.
const char* const SNAPSHOT_NAME_MARK = "Name: ";
// The machine's settings file, and the copies VirtualBox keeps beside it
// while it replaces the file.
const char* const SETTINGS_FILE_SUFFIXES[] = {"", "-prev", "-tmp"};
// The settings file's line in "showvminfo --machinereadable".
const char* const SETTINGS_FILE_MARK = "CfgFile=\"";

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

// VirtualBox's answer about the job's disk image in `output`; with
// `logged` a failure is logged and retried. The runner's result.
int show_disk_image(VBOX_VM& vm, std::string& output, const char* label, bool logged) {
    std::string slot_dir;
    vm.get_slot_directory(slot_dir);
    std::string command = shell_command("showhdinfo \"{}/{}\" ", {slot_dir, vm.image_filename});
    return vm.vbm_popen(command, output, label, logged, logged, VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
}

// Makes VirtualBox forget the medium `file` of the slot, of `type` (disk,
// dvd or floppy), quietly and traced; `retry` retries a failure, `options`
// follow the command ("--delete " deletes the file too). Best effort: the
// result is not looked at.
void close_medium(VBOX_VM& vm, const std::string& slot_dir, const char* type, const std::string& file,
                  const char* label, bool retry, const char* options) {
    std::string command = shell_command("closemedium {} \"{}/{}\" ", {type, slot_dir, file}) + options;
    std::string output;
    vm.vbm_popen(command, output, label, /*log_error=*/false, retry, VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
}

// The value of the first `CfgFile="..."` line of a machine-readable
// answer, with the tool's escapes (\" and \\) undone. The line comes before
// any value the guest can set, so the first one is VirtualBox's. False when
// there is none.
bool settings_file_of(const std::string& output, std::string& path) {
    for (const std::string& line : output_lines(output)) {
        if (!line_starts_with(line, SETTINGS_FILE_MARK)) continue;
        path.clear();
        for (size_t i = strlen(SETTINGS_FILE_MARK); i < line.size(); ++i) {
            if (line[i] == '"') return true;
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            path += line[i];
        }
        return false;  // no closing quote: a cut answer
    }
    return false;
}

// The resolved path of `path`'s folder (links and ".." followed), which must
// exist; false when it cannot be resolved.
bool resolved_folder(const std::string& path, std::string& folder) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    char buf[PATH_MAX];
    if (!realpath(dir.c_str(), buf)) return false;
    folder = buf;
    return true;
}

// True when `folder` is `root` or lies beneath it (both resolved).
bool is_beneath(const std::string& folder, const std::string& root) {
    if (folder == root) return true;
    const std::string prefix = root == "/" ? root : root + "/";
    return folder.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

VBOX_VM::VM_OWNER VBOX_VM::vm_owner() {
    std::string command = shell_command("showvminfo \"{}\" --machinereadable ", {vm_name});
    std::string output;
    int retval = vbm_popen(command, output, "settings file location", /*log_error=*/false, /*retry_failures=*/false,
                           VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
    if (retval != 0 && contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return VM_OWNER::NOT_REGISTERED;
    std::string settings, settings_folder, slot_dir, slot_folder;
    if (retval != 0 || !settings_file_of(output, settings)) {
        log_msg("The VM %s is left as it is: VirtualBox did not say where its settings file is (%d).\n",
                vm_name.c_str(), retval);
        return VM_OWNER::UNKNOWN;
    }
    // The slot is the working directory; its resolved name has no links.
    if (!get_slot_directory(slot_dir) || !resolved_folder(slot_dir + "/.", slot_folder) ||
        !resolved_folder(settings, settings_folder) || !is_beneath(settings_folder, slot_folder)) {
        log_msg("The VM %s is left as it is: its settings file %s is not in this slot.\n", vm_name.c_str(),
                settings.c_str());
        return VM_OWNER::FOREIGN;
    }
    return VM_OWNER::SLOT;
}

bool VBOX_VM::may_remove_vm() {
    VM_OWNER owner = vm_owner();
    return owner == VM_OWNER::SLOT || owner == VM_OWNER::NOT_REGISTERED;
}

int VBOX_VM::run(bool do_restore_snapshot) {
    bool found = false;
    int retval = locate_vm(found);
    if (retval == 0 && !found) retval = create_vm();
    if (retval) return retval;
    return launch(do_restore_snapshot);
}

int VBOX_VM::locate_vm(bool& found) {
    found = false;
    int retval = is_registered();
    if (retval == 0) {
        found = true;
    } else if (retval != ERR_NOT_FOUND) {
        // Neither "not found" nor our machine's description: VirtualBox has
        // not said what it holds, and nothing is built on a guess.
        return VM_STATE_UNANSWERED;
    } else if (is_vm_machine_configuration_available()) {
        retval = register_vm();
        if (retval) return retval;
        found = true;
    } else if (is_hdd_registered()) {
        retval = deregister_stale_vm();
        if (retval) return retval;
    }
    vm_name = job_vm_name;
    return 0;
}

int VBOX_VM::remove_unfinished_vm() {
    int retval = is_registered();
    if (retval != 0 && retval != ERR_NOT_FOUND) return VM_STATE_UNANSWERED;
    log_msg("Removing the VM whose creation did not finish.\n");
    vm_name = job_vm_name;
    if (retval == 0) deregister_vm(/*delete_media=*/false);
    // createvm refuses to write over a settings file, and run() would
    // register it again as it is.
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string settings = slot_dir + "/" + job_vm_name + "/" + job_vm_name + ".vbox";
    for (const char* suffix : SETTINGS_FILE_SUFFIXES) quern_delete_file((settings + suffix).c_str());
    return 0;
}

int VBOX_VM::launch(bool do_restore_snapshot) {
    if (register_only) return ERR_FOPEN;

    vm_name = job_vm_name;
    start_command_ran = false;
    poll(/*log_state=*/false);
    if (online && poweroff()) return ERR_NOT_EXITED;
    if (do_restore_snapshot) {
        int retval = restore_snapshot();
        if (retval) return retval;
    }
    start_command_ran = true;
    return start();
}

int VBOX_VM::list_snapshots(std::string& output, bool log_error) {
    const char* const list_item = "enumerate snapshot(s)";
    std::string command = shell_command("snapshot \"{}\" list ", {vm_name});
    int retval = vbm_popen(command, output, list_item, /*log_error=*/false, /*retry_failures=*/false,
                           VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
    // A machine without snapshots says so with a failing exit status: that
    // is the answer, not a failure.
    if (contains(output, NO_SNAPSHOTS_TEXT)) {
        output.clear();
        return 0;
    }
    if (retval && log_error) log_vbm_failure(list_item, retval, command, output);
    return retval;
}

int VBOX_VM::current_snapshot(std::string& name) {
    name.clear();
    std::string output;
    int retval = list_snapshots(output, /*log_error=*/true);
    if (retval) return retval;
    for (const std::string& line : output_lines(output)) {
        size_t mark = line.find(UUID_MARK);
        if (mark == std::string::npos || line.find('*', mark) == std::string::npos) continue;
        size_t begin = line.find(SNAPSHOT_NAME_MARK);
        begin = begin == std::string::npos ? 0 : begin + strlen(SNAPSHOT_NAME_MARK);
        if (begin > mark) begin = mark;
        name = line.substr(begin, mark - begin);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return 0;
    }
    return 0;
}

int VBOX_VM::is_registered() {
    std::string command = shell_command("showvminfo \"{}\" --machinereadable ", {job_vm_name});
    std::string output;
    int retval = vbm_popen(command, output, "registration detection", /*log_error=*/false, /*retry_failures=*/false,
                           VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
    if (retval == ERR_TIMEOUT) return retval;
    // Only a failed query can say "not found": a running machine's answer
    // carries values the guest chose.
    if (retval != 0 && contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
    if (retval == 0 && contains(output, ("name=\"" + job_vm_name + "\"").c_str())) return 0;
    if (retval == 0) retval = ERR_BAD_FORMAT;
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
    std::string output;
    int retval = show_disk_image(*this, output, "hdd registration", /*logged=*/false);
    return retval == 0 && !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

int VBOX_VM::register_vm() {
    select_job_machine("Register");
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string command = shell_command("registervm \"{}/{}/{}.vbox\" ", {slot_dir, vm_name, vm_name});
    std::string output;
    return vbm_popen(command, output, "register", /*log_error=*/true, /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT,
                     /*log_trace=*/true);
}

int VBOX_VM::deregister_stale_vm() {
    std::string output;
    int retval = show_disk_image(*this, output, "get HDD info", /*logged=*/true);
    if (retval) return retval;

    // The image is attached to a machine we do not know: remove that machine
    // and keep the media files.
    std::string uuid;
    if (find_uuid(output, uuid)) {
        vm_name = uuid;
        deregister_vm(/*delete_media=*/false);
        return 0;
    }

    // No machine holds the image: just forget the media.
    std::string slot_dir;
    get_slot_directory(slot_dir);
    close_medium(*this, slot_dir, "disk", image_filename, "remove virtual disk", /*retry=*/false, "");
    if (enable_floppyio) {
        close_medium(*this, slot_dir, "floppy", floppy_image_filename, "remove virtual floppy disk", /*retry=*/false,
                     "");
    }
    if (enable_isocontextualization) {
        close_medium(*this, slot_dir, "dvd", iso_image_filename, "remove virtual ISO 9660 disk", /*retry=*/true, "");
        if (enable_cache_disk) {
            close_medium(*this, slot_dir, "disk", cache_disk_filename, "remove virtual cache disk", /*retry=*/true, "");
        }
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
    if (!may_remove_vm()) return 0;
    remove_vm(delete_media);
    return 0;
}

void VBOX_VM::remove_vm(bool delete_media) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string command, output;
    // Every command is quiet, unretried and traced; results are ignored.
    auto issue = [&](const char* label) {
        vbm_popen(command, output, label, /*log_error=*/false, /*retry_failures=*/false, VBM_DEFAULT_TIMEOUT,
                  /*log_trace=*/true);
    };
    const char* delete_option = delete_media ? "--delete " : "";
    auto remove_medium = [&](const char* log_line, const char* type, const std::string& file, const char* label) {
        log_msg("%s\n", log_line);
        close_medium(*this, slot_dir, type, file, label, /*retry=*/false, delete_option);
    };

    log_msg("Deregistering VM.\n");
    cleanup_snapshots(/*delete_active=*/true);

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

    // The media, as create_vm() attached them.
    if (enable_isocontextualization) {
        remove_medium("Removing virtual ISO 9660 disk from VirtualBox.", "dvd", iso_image_filename,
                      "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            remove_medium("Removing virtual cache disk from VirtualBox.", "disk", cache_disk_filename,
                          "remove virtual cache disk");
        }
    } else {
        remove_medium("Removing virtual disk drive from VirtualBox.", "disk", image_filename, "remove virtual disk");
    }
    if (enable_floppyio) {
        remove_medium("Removing virtual floppy disk from VirtualBox.", "floppy", floppy_image_filename,
                      "remove virtual floppy disk");
    }
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    // Routine clean-up after a checkpoint is logged; the wholesale removal
    // before deregistration is quiet.
    const bool log_error = !delete_active;
    std::string output;
    int retval = list_snapshots(output, log_error);
    if (retval || output.empty()) return retval;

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

        if (!delete_active && contains(line, "*")) continue;  // the current snapshot stays
        std::string uuid;
        if (!find_uuid(line, uuid)) continue;
        log_msg("Deleting stale snapshot.\n");
        std::string command = shell_command("snapshot \"{}\" delete \"{}\" ", {vm_name, uuid});
        retval = vbm_popen(command, output, "delete stale snapshot", log_error, /*retry_failures=*/false,
                           VBM_SNAPSHOT_DELETE_TIMEOUT, /*log_trace=*/true);
        if (retval) return retval;
    }
    return 0;
}

void VBOX_VM::cleanup() {
    // Another slot's machine of the same name is neither stopped nor
    // removed; one VirtualBox does not know has nothing to stop.
    VM_OWNER owner = vm_owner();
    if (owner != VM_OWNER::SLOT && owner != VM_OWNER::NOT_REGISTERED) return;
    if (owner == VM_OWNER::SLOT) poweroff();
    remove_vm(/*delete_media=*/true);
    quern_sleep(CLEANUP_PAUSE);
}
