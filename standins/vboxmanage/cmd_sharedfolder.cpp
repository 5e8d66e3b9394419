// sharedfolder: host folders the guest sees.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

void cmd_sharedfolder(INVOCATION& c) {
    if (!need_args(c, 2, "sharedfolder add|remove <uuid|vmname> --name <name> [--hostpath <path>]")) return;
    const std::string& verb = c.args[0];
    if (verb != "add" && verb != "remove") return report_syntax(c, "Invalid parameter '" + verb + "'");
    SHARED_FOLDER f;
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
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (f.name.empty()) return report_syntax(c, "Shared folder name missing");
    if (verb == "add" && f.hostpath.empty()) return report_syntax(c, "Host path missing");
    if (!storable(c, "name", f.name)) return;
    f.hostpath = absolute(f.hostpath);
    if (!storable(c, "path", f.hostpath)) return;

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[1], m)) return;
    auto it = std::find_if(m.sharedfolders.begin(), m.sharedfolders.end(),
                           [&](const SHARED_FOLDER& s) { return s.name == f.name; });
    if (verb == "add") {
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
    store(c, m);
}

}  // namespace vbox
