// sharedfolder: host folders the guest sees.
//
// A permanent folder is a setting of the machine: it is added or removed
// only while no VM process runs (a running machine holds the session lock,
// as for modifyvm). A --transient folder belongs to the running VM: it is
// added or removed only while a VM process runs, and goes with it.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

std::string syntax_sharedfolder() {
    return syntax_text("sharedfolder", {"add <uuid|vmname>", "--name <name> --hostpath <hostpath>",
                                        "[--transient] [--readonly] [--automount]", "[--auto-mount-point <path>]"}) +
           "\n" + syntax_text("sharedfolder", {"remove <uuid|vmname>", "--name <name> [--transient]"});
}

// The folder the words of one sharedfolder name; false when they are
// refused (the answer is given).
static bool read_sharedfolder_args(INVOCATION& c, SHARED_FOLDER& f) {
    if (!need_args(c, 2)) return false;
    const std::string& verb = c.args[0];
    if (verb != "add" && verb != "remove") return bad_word(c, verb, false);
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
            f.transient = true;
        else if (a == "--auto-mount-point" && has_value && verb == "add")
            ++i;
        else
            return bad_word(c, a, has_value);
    }
    if (f.name.empty()) return refuse(c, "Shared folder name missing");
    if (verb == "add" && f.hostpath.empty()) return refuse(c, "Host path missing");
    if (!storable(c, "name", f.name)) return false;
    // Before 6.0 VBoxManage passed the path on as given, and a relative one
    // was refused (err_sharedfolder_not_absolute_5.1_macos.txt); from 6.0 on
    // the stand-in takes it from the working directory.
    if (verb == "add" && f.hostpath[0] != '/' && !standin_release().at_least(V6_0)) {
        report_error(c, NS_ERROR_INVALID_ARG, "Shared folder path '" + f.hostpath + "' is not absolute",
                     "SharedFolderWrap", "ISharedFolder");
        return false;
    }
    f.hostpath = absolute(f.hostpath);
    return storable(c, "path", f.hostpath);
}

void cmd_sharedfolder(INVOCATION& c) {
    SHARED_FOLDER f;
    if (!read_sharedfolder_args(c, f)) return;

    MACHINE_EDIT edit(c, c.args[1], f.transient ? OPEN_RUNNING : OPEN_STOPPED);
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
        if (it == m.sharedfolders.end() || it->transient != f.transient) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND,
                                std::string("Could not find a ") + (f.transient ? "transient " : "") +
                                    "shared folder named '" + f.name + "'");
        }
        m.sharedfolders.erase(it);
    }
    edit.commit();
}

}  // namespace vbox
