// sharedfolder: host folders the guest sees.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// The folder the words of one sharedfolder name; false when they are
// refused (the answer is given).
static bool read_sharedfolder_args(INVOCATION& c, SHARED_FOLDER& f) {
    if (!need_args(c, 2, "sharedfolder add|remove <uuid|vmname> --name <name> [--hostpath <path>]")) return false;
    const std::string& verb = c.args[0];
    if (verb != "add" && verb != "remove") return refuse(c, "Invalid parameter '" + verb + "'");
    for (size_t i = 2; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--name" && has_value)
            f.name = c.args[++i];
        else if (a == "--hostpath" && has_value && verb == "add")
            f.hostpath = c.args[++i];
        else if (a == "--readonly" && verb == "add")
            f.readonly = true;
        else if (a == "--automount" && verb == "add")
            f.automount = true;
        else if (a == "--transient")
            continue;
        else if (a == "--auto-mount-point" && has_value && verb == "add")
            ++i;
        else
            return refuse(c, "Invalid parameter '" + a + "'");
    }
    if (f.name.empty()) return refuse(c, "Shared folder name missing");
    if (verb == "add" && f.hostpath.empty()) return refuse(c, "Host path missing");
    if (!storable(c, "name", f.name)) return false;
    f.hostpath = absolute(f.hostpath);
    return storable(c, "path", f.hostpath);
}

void cmd_sharedfolder(INVOCATION& c) {
    SHARED_FOLDER f;
    if (!read_sharedfolder_args(c, f)) return;

    // The settings file as it stands: this command does not settle a VM
    // process that has gone.
    MACHINE_EDIT edit(c, c.args[1], OPEN_AS_STORED);
    if (!edit.opened()) return;
    MACHINE& m = edit.machine();
    auto it = std::find_if(m.sharedfolders.begin(), m.sharedfolders.end(),
                           [&](const SHARED_FOLDER& s) { return s.name == f.name; });
    if (c.args[0] == "add") {
        if (it != m.sharedfolders.end()) {
            return report_error(c, VBOX_E_OBJECT_IN_USE, "Shared folder named '" + f.name + "' already exists");
        }
        if (!dir_exists(f.hostpath)) {
            return report_error(c, VBOX_E_FILE_ERROR,
                                "Shared folder path '" + f.hostpath + "' does not exist on the host");
        }
        m.sharedfolders.push_back(f);
    } else {
        if (it == m.sharedfolders.end()) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a shared folder named '" + f.name + "'");
        }
        m.sharedfolders.erase(it);
    }
    edit.commit();
}

}  // namespace vbox
