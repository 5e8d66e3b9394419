// storagectl and storageattach: controllers, and the media in their slots.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

void cmd_storagectl(INVOCATION& c) {
    if (!need_args(c, 2, "storagectl <uuid|vmname> --name <name> [--add <type>] ...")) return;
    std::string name, add, chipset, hostiocache;
    long ports = -1;
    bool remove = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        long n;
        if (a == "--name" && has_value)
            name = c.args[++i];
        else if (a == "--add" && has_value)
            add = lower(c.args[++i]);
        else if (a == "--controller" && has_value)
            chipset = c.args[++i];
        else if (a == "--hostiocache" && has_value && is_on_off(c.args[i + 1]))
            hostiocache = c.args[++i];
        else if (a == "--bootable" && has_value && is_on_off(c.args[i + 1]))
            ++i;
        else if ((a == "--sataportcount" || a == "--portcount") && has_value && parse_int(c.args[i + 1], n) && n >= 1 &&
                 n <= 30) {
            ports = n;
            ++i;
        } else if (a == "--remove")
            remove = true;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (name.empty()) return report_syntax(c, "Storage controller name missing");
    if (!storable(c, "name", name)) return;
    if (!add.empty() && !one_of(add, {"ide", "sata", "scsi", "sas", "floppy", "usb", "pcie", "virtio"})) {
        return report_syntax(c, "Invalid --add argument '" + add + "'");
    }
    static const char* const CHIPSETS[] = {"PIIX3",  "PIIX4",       "ICH6", "IntelAhci", "LsiLogic", "BusLogic",
                                           "I82078", "LsiLogicSas", "USB",  "NVMe",      "VirtIO"};
    if (!chipset.empty()) {
        bool ok = false;
        for (const char* k : CHIPSETS) {
            if (lower(chipset) == lower(k)) {
                chipset = k;
                ok = true;
            }
        }
        if (!ok) return report_syntax(c, "Invalid --controller argument '" + chipset + "'");
    }
    if (remove && !add.empty()) return report_syntax(c, "--add and --remove exclude each other");

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_stopped_machine(c, reg, c.args[0], m)) return;
    STORAGE_CONTROLLER* ctl = m.find_controller(name);
    if (remove) {
        if (!ctl) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'");
        }
        // Removing a controller detaches what hangs on it.
        for (const ATTACHMENT& a : m.attachments) {
            if (a.controller != name) continue;
            if (REGISTERED_MEDIUM* med = reg.find_medium(a.path)) {
                if (med->owner == m.uuid) med->owner.clear();
            }
        }
        m.attachments.erase(std::remove_if(m.attachments.begin(), m.attachments.end(),
                                           [&](const ATTACHMENT& a) { return a.controller == name; }),
                            m.attachments.end());
        m.controllers.erase(std::remove_if(m.controllers.begin(), m.controllers.end(),
                                           [&](const STORAGE_CONTROLLER& k) { return k.name == name; }),
                            m.controllers.end());
    } else if (!add.empty()) {
        if (ctl) {
            return report_error(c, VBOX_E_OBJECT_IN_USE, "Storage controller named '" + name + "' already exists");
        }
        STORAGE_CONTROLLER k;
        k.name = name;
        k.bus = add;
        k.chipset = !chipset.empty()  ? chipset
                    : add == "ide"    ? "PIIX4"
                    : add == "sata"   ? "IntelAhci"
                    : add == "floppy" ? "I82078"
                    : add == "sas"    ? "LsiLogicSas"
                                      : "LsiLogic";
        k.ports = add == "ide" || add == "floppy" ? 2 : add == "sata" ? 30 : 16;
        if (ports > 0) k.ports = static_cast<int>(ports);
        k.hostiocache = hostiocache.empty() ? add != "sata" : hostiocache == "on";
        m.controllers.push_back(k);
    } else {
        if (!ctl) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'");
        }
        if (!chipset.empty()) ctl->chipset = chipset;
        if (!hostiocache.empty()) ctl->hostiocache = hostiocache == "on";
        if (ports > 0) ctl->ports = static_cast<int>(ports);
    }
    store(c, m);
    store(c, reg);
}

void cmd_storageattach(INVOCATION& c) {
    if (!need_args(c, 2,
                   "storageattach <uuid|vmname> --storagectl <name> --port <n> --device <n> "
                   "[--type <type>] --medium <file>")) {
        return;
    }
    std::string ctl_name, type, medium;
    long port = -1, device = -1;
    bool have_medium = false, new_uuid = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--storagectl" && has_value)
            ctl_name = c.args[++i];
        else if (a == "--port" && has_value && parse_int(c.args[i + 1], port))
            ++i;
        else if (a == "--device" && has_value && parse_int(c.args[i + 1], device))
            ++i;
        else if (a == "--type" && has_value)
            type = c.args[++i];
        else if (a == "--medium" && has_value) {
            medium = c.args[++i];
            have_medium = true;
        } else if (a == "--setuuid" && has_value) {
            new_uuid = true;
            ++i;
        } else if ((a == "--mtype" || a == "--nonrotational" || a == "--discard" || a == "--hotpluggable" ||
                    a == "--comment") &&
                   has_value)
            ++i;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (ctl_name.empty()) return report_syntax(c, "Storage controller name missing");
    if (port < 0 || device < 0) return report_syntax(c, "Port and device number must be given");
    if (!have_medium) return report_syntax(c, "Medium missing");
    if (!type.empty() && !one_of(type, {"hdd", "dvddrive", "fdd"})) {
        return report_syntax(c, "Invalid --type argument '" + type + "'");
    }
    bool detach = medium == "none";
    bool empty_drive = medium == "emptydrive" || medium == "";
    std::string path = detach || empty_drive ? "" : absolute(medium);
    if (!storable(c, "path", path)) return;

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_stopped_machine(c, reg, c.args[0], m)) return;
    STORAGE_CONTROLLER* ctl = m.find_controller(ctl_name);
    if (!ctl) {
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a controller named '" + ctl_name + "'");
    }
    int max_port = ctl->bus == "ide" ? 2 : ctl->bus == "floppy" ? 1 : ctl->ports;
    int max_device = ctl->bus == "ide" || ctl->bus == "floppy" ? 2 : 1;
    if (port >= max_port || device >= max_device) {
        return report_error(c, E_INVALIDARG,
                            format("The port and/or device parameter are out of range: port=%ld "
                                   "(must be in range [0, %d]), device=%ld (must be in range [0, %d])",
                                   port, max_port - 1, device, max_device - 1));
    }
    auto slot = std::find_if(m.attachments.begin(), m.attachments.end(), [&](const ATTACHMENT& a) {
        return a.controller == ctl_name && a.port == port && a.device == device;
    });
    if (type.empty()) {
        if (ctl->bus == "floppy")
            type = "fdd";
        else if (slot != m.attachments.end())
            type = slot->type;
        else
            return report_syntax(c, "Argument --type is missing");
    }
    if ((type == "fdd") != (ctl->bus == "floppy")) {
        return report_error(c, E_INVALIDARG,
                            "The medium type '" + type + "' does not fit the controller '" + ctl_name + "'");
    }
    std::string kind = medium_kind(type);
    if (!path.empty() && !file_exists(path)) {
        return report_error(c, VBOX_E_FILE_ERROR,
                            "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "MediumWrap",
                            "IMedium");
    }
    REGISTERED_MEDIUM* med = path.empty() ? nullptr : reg.find_medium(path);
    if (med && med->type != kind) {
        return report_error(c, VBOX_E_OBJECT_IN_USE, "Medium '" + path + "' is registered as a " + med->type + " image",
                            "MediumWrap", "IMedium");
    }
    if (med && kind == "disk" && !med->owner.empty() && med->owner != m.uuid) {
        return report_error(c, VBOX_E_OBJECT_IN_USE,
                            "Cannot attach medium '" + path + "' {" + med->uuid +
                                "}: it is already attached to the virtual machine {" + med->owner + "}",
                            "MediumWrap", "IMedium");
    }
    // Whatever the slot held before is detached first.
    if (slot != m.attachments.end()) {
        if (REGISTERED_MEDIUM* old = reg.find_medium(slot->path)) {
            if (old->owner == m.uuid) old->owner.clear();
        }
        m.attachments.erase(slot);
    }
    if (detach) {
        store(c, m);
        store(c, reg);
        return;
    }
    ATTACHMENT a;
    a.controller = ctl_name;
    a.port = static_cast<int>(port);
    a.device = static_cast<int>(device);
    a.type = type;
    a.path = path;
    if (!path.empty()) {
        if (!med) {
            reg.media.push_back({make_uuid(), kind, path, ""});
            med = &reg.media.back();
            svc_log(c.home, reg, "Opened medium '" + path + "' {" + med->uuid + "}");
        } else if (new_uuid && med->owner.empty()) {
            med->uuid = make_uuid();
        }
        med->owner = m.uuid;
        a.medium_uuid = med->uuid;
    }
    m.attachments.push_back(a);
    store(c, m);
    store(c, reg);
}

}  // namespace vbox
