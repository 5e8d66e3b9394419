// registervm and unregistervm: a settings file enters or leaves the registry,
// with the media attached to it.
#include <unistd.h>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// Registers the media the machine's attachments name, as held by it unless
// another machine holds them already.
static void register_media(REGISTRY& reg, MACHINE& m) {
    for (ATTACHMENT& a : m.attachments) {
        if (a.path.empty()) continue;
        REGISTERED_MEDIUM* med = reg.find_medium(a.path);
        if (!med) {
            reg.media.push_back(
                {a.medium_uuid.empty() ? make_uuid() : a.medium_uuid, medium_kind(a.type), a.path, m.uuid});
            med = &reg.media.back();
        }
        if (med->owner.empty()) med->owner = m.uuid;
        a.medium_uuid = med->uuid;
    }
}

std::string syntax_registervm() {
    return syntax_text("registervm", {"<filename>"});
}

std::string syntax_unregistervm() {
    return syntax_text("unregistervm", {"<uuid|vmname> [--delete]"});
}

void cmd_registervm(INVOCATION& c) {
    if (!need_args(c, 1)) return;
    if (c.args.size() > 1) {
        bad_word(c, c.args[1], false);
        return;
    }
    std::string path = absolute(c.args[0]);
    REGISTRY_EDIT edit(c);
    REGISTRY& reg = edit.registry();
    MACHINE m;
    if (!file_exists(path)) {
        return report_error(c, VBOX_E_FILE_ERROR,
                            "Could not find the machine settings file '" + path + "' (VERR_FILE_NOT_FOUND)",
                            "MachineWrap", "IMachine");
    }
    if (!load_machine(path, m)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Machine settings file '" + path + "' is corrupt or not a machine",
                            "MachineWrap", "IMachine");
    }
    forget_inaccessible(reg, m.name);
    if (REGISTERED_MACHINE* other = reg.find_machine(m.uuid)) {
        return report_error(c, VBOX_E_OBJECT_IN_USE,
                            "Cannot register the machine '" + m.name + "' because a machine with UUID {" + m.uuid +
                                "} already exists (" + other->cfg + ")",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    if (reg.find_machine(m.name)) {
        return report_error(c, VBOX_E_OBJECT_IN_USE, "A machine named '" + m.name + "' is already registered",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    if (reg.service_started == 0) reg.service_started = now_seconds();
    MACHINE_STATE stored = m.state;
    settle(m);  // a settings file left by a process that is gone
    register_media(reg, m);
    reg.machines.push_back({m.uuid, m.name, path});
    edit.commit_machine(m);
    edit.commit_registry();
    edit.log_service(format("Registered machine '%s' {%s} (%s)", m.name.c_str(), m.uuid.c_str(), path.c_str()));
    svc_log_state_change(c.home, reg, m, stored);
}

// Media the machine holds are released; with --delete its hard disks are
// deleted with it, as VirtualBox does.
static void release_media(REGISTRY& reg, const std::string& uuid, const MACHINE* deleted) {
    for (REGISTERED_MEDIUM& med : reg.media) {
        if (med.owner == uuid) med.owner.clear();
    }
    if (!deleted) return;
    for (const ATTACHMENT& a : deleted->attachments) {
        if (a.type != "hdd" || a.path.empty()) continue;
        unlink(a.path.c_str());
        if (REGISTERED_MEDIUM* med = reg.find_medium(a.path)) reg.remove_medium(med->uuid);
    }
}

// The settings file, its logs and snapshots, and the folder when nothing
// else is left in it.
static void delete_machine_files(const std::string& cfg) {
    std::string folder = dirname_of(cfg);
    unlink(cfg.c_str());
    unlink((cfg + "-prev").c_str());
    remove_tree(folder + "/Logs");
    remove_tree(folder + "/Snapshots");
    rmdir(folder.c_str());
}

void cmd_unregistervm(INVOCATION& c) {
    if (!need_args(c, 1)) return;
    bool del = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        if (c.args[i] != "--delete") {
            bad_word(c, c.args[i], false);
            return;
        }
        del = true;
    }
    REGISTRY_EDIT edit(c);
    REGISTRY& reg = edit.registry();
    REGISTERED_MACHINE* rm = reg.find_machine(c.args[0]);
    if (!rm) return not_found_machine(c, c.args[0]);
    // An inaccessible machine (settings file gone) is unregistered all the same.
    MACHINE m;
    bool accessible = load_machine(rm->cfg, m);
    if (accessible) {
        MACHINE_STATE stored = m.state;
        // Stored, so that a later registervm of the file notes nothing again.
        if (settle(m) && edit.commit_machine(m)) svc_log_state_change(c.home, reg, m, stored);
        if (state_has_process(m.state)) {
            return report_error(c, VBOX_E_INVALID_OBJECT_STATE,
                                "Cannot unregister the machine '" + m.name + "' while it is locked", "MachineWrap",
                                "IMachine");
        }
    }
    std::string uuid = rm->uuid, name = rm->name, cfg = rm->cfg;
    release_media(reg, uuid, accessible && del ? &m : nullptr);
    reg.remove_machine(uuid);
    edit.commit_registry();
    if (del) {
        delete_machine_files(cfg);
        c.out += PROGRESS;
    }
    edit.log_service(
        format("Unregistered machine '%s' {%s}%s", name.c_str(), uuid.c_str(), del ? " and deleted its files" : ""));
}

}  // namespace vbox
