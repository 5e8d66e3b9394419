// closemedium: a medium leaves the registry, and with --delete the disk.
#include <unistd.h>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

std::string syntax_closemedium() {
    return syntax_text("closemedium", {"[disk|dvd|floppy] <uuid|filename>", "[--delete]"});
}

void cmd_closemedium(INVOCATION& c) {
    std::string kind = "disk", target;
    bool del = false;
    size_t first = 0;
    if (!c.args.empty() && one_of(c.args[0], {"disk", "dvd", "floppy"})) kind = c.args[first++];
    for (size_t i = first; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        if (a == "--delete")
            del = true;
        else if (target.empty() && !starts_with(a, "--"))
            target = a;
        else {
            bad_word(c, a, false);
            return;
        }
    }
    if (target.empty()) return report_syntax(c, "Medium missing");
    std::string path = absolute(target);

    REGISTRY_EDIT edit(c);
    REGISTRY& reg = edit.registry();
    REGISTERED_MEDIUM* med = reg.find_medium(path, kind);
    if (!med) med = reg.find_medium(target, kind);  // by uuid
    if (med) {
        if (!med->owner.empty() && reg.find_machine(med->owner)) {
            return report_error(c, VBOX_E_OBJECT_IN_USE,
                                "Medium '" + med->path +
                                    "' cannot be closed because it is still "
                                    "attached to 1 virtual machines",
                                "MediumWrap", "IMedium");
        }
        path = med->path;
        std::string uuid = med->uuid;
        reg.remove_medium(uuid);
        // A registry that cannot be written keeps the medium, and its file.
        if (!edit.commit_registry()) return;
        edit.log_service("Closed medium '" + path + "' {" + uuid + "}");
    } else if (!file_exists(path)) {
        return report_error(c, VBOX_E_FILE_ERROR,
                            "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "VirtualBoxWrap",
                            "IVirtualBox");
    }
    // An unregistered image that exists is opened and closed again, as
    // VirtualBox does; only --delete leaves a trace.
    if (del) {
        unlink(path.c_str());
        c.out += PROGRESS;
    }
}

}  // namespace vbox
