// storagectl and storageattach: controllers, and the media in their slots.
// Both change the hardware, so they need a machine without a VM process,
// and both keep the registry's record of which machine holds each medium.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

// ---- storagectl -------------------------------------------------------------

static const char* const CHIPSETS[] = {"PIIX3",  "PIIX4",       "ICH6", "IntelAhci", "LsiLogic", "BusLogic",
                                       "I82078", "LsiLogicSas", "USB",  "NVMe",      "VirtIO"};

// The words of one storagectl.
struct STORAGECTL_ARGS {
    std::string name;
    std::string add;          // the bus of a new controller, lower case
    std::string chipset;      // as CHIPSETS spells it
    std::string hostiocache;  // on, off, or empty: unchanged
    long ports = -1;          // -1: unchanged
    bool remove = false;
};

// The option that sets a controller's port count: VirtualBox 4.3.0 renamed
// --sataportcount to --portcount, and each release knows only its own name.
static const char* port_count_option() {
    return standin_release().at_least(V4_3) ? "--portcount" : "--sataportcount";
}

std::string syntax_storagectl() {
    return syntax_text("storagectl", {"<uuid|vmname>", "--name <name>", "[--add ide|sata|scsi|floppy|sas]",
                                      "[--controller LSILogic|LSILogicSAS|BusLogic|",
                                      "              IntelAHCI|PIIX3|PIIX4|ICH6|I82078]",
                                      std::string("[") + port_count_option() + " <1-30>]", "[--hostiocache on|off]",
                                      "[--bootable on|off]", "[--remove]"});
}

// False when the words are refused (the answer is given).
static bool read_storagectl_args(INVOCATION& c, STORAGECTL_ARGS& s) {
    if (!need_args(c, 2)) return false;
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        long n;
        if (a == "--name" && has_value)
            s.name = c.args[++i];
        else if (a == "--add" && has_value)
            s.add = lower(c.args[++i]);
        else if (a == "--controller" && has_value)
            s.chipset = c.args[++i];
        else if (a == "--hostiocache" && has_value && is_on_off(c.args[i + 1]))
            s.hostiocache = c.args[++i];
        else if (a == "--bootable" && has_value && is_on_off(c.args[i + 1]))
            ++i;
        else if (a == port_count_option() && has_value && parse_int(c.args[i + 1], n) && n >= 1 && n <= 30) {
            s.ports = n;
            ++i;
        } else if (a == "--remove")
            s.remove = true;
        else
            return bad_word(c, a, has_value);
    }
    if (s.name.empty()) return refuse(c, "Storage controller name missing");
    if (!storable(c, "name", s.name)) return false;
    if (!s.add.empty() && !one_of(s.add, {"ide", "sata", "scsi", "sas", "floppy", "usb", "pcie", "virtio"})) {
        return refuse(c, "Invalid --add argument '" + s.add + "'");
    }
    if (!s.chipset.empty()) {
        bool ok = false;
        for (const char* k : CHIPSETS) {
            if (lower(s.chipset) == lower(k)) {
                s.chipset = k;
                ok = true;
            }
        }
        if (!ok) return refuse(c, "Invalid --controller argument '" + s.chipset + "'");
    }
    if (s.remove && !s.add.empty()) return refuse(c, "--add and --remove exclude each other");
    return true;
}

// Releases a medium the machine holds; one another machine holds stays so.
static void release_medium(REGISTRY& reg, const MACHINE& m, const std::string& path) {
    if (REGISTERED_MEDIUM* med = reg.find_medium(path)) {
        if (med->owner == m.uuid) med->owner.clear();
    }
}

// Removing a controller detaches what hangs on it.
static void remove_controller(REGISTRY& reg, MACHINE& m, const std::string& name) {
    for (const ATTACHMENT& a : m.attachments) {
        if (a.controller == name) release_medium(reg, m, a.path);
    }
    m.attachments.erase(std::remove_if(m.attachments.begin(), m.attachments.end(),
                                       [&](const ATTACHMENT& a) { return a.controller == name; }),
                        m.attachments.end());
    m.controllers.erase(std::remove_if(m.controllers.begin(), m.controllers.end(),
                                       [&](const STORAGE_CONTROLLER& k) { return k.name == name; }),
                        m.controllers.end());
}

// A new controller; what the words leave open is the bus's default.
static STORAGE_CONTROLLER new_controller(const STORAGECTL_ARGS& s) {
    STORAGE_CONTROLLER k;
    k.name = s.name;
    k.bus = s.add;
    k.chipset = !s.chipset.empty()  ? s.chipset
                : s.add == "ide"    ? "PIIX4"
                : s.add == "sata"   ? "IntelAhci"
                : s.add == "floppy" ? "I82078"
                : s.add == "sas"    ? "LsiLogicSas"
                                    : "LsiLogic";
    k.ports = s.add == "ide" || s.add == "floppy" ? 2 : s.add == "sata" ? 30 : 16;
    if (s.ports > 0) k.ports = static_cast<int>(s.ports);
    k.hostiocache = s.hostiocache.empty() ? s.add != "sata" : s.hostiocache == "on";
    return k;
}

static void change_controller(STORAGE_CONTROLLER& k, const STORAGECTL_ARGS& s) {
    if (!s.chipset.empty()) k.chipset = s.chipset;
    if (!s.hostiocache.empty()) k.hostiocache = s.hostiocache == "on";
    if (s.ports > 0) k.ports = static_cast<int>(s.ports);
}

void cmd_storagectl(INVOCATION& c) {
    STORAGECTL_ARGS s;
    if (!read_storagectl_args(c, s)) return;

    MACHINE_EDIT edit(c, c.args[0], OPEN_STOPPED);
    if (!edit.opened()) return;
    MACHINE& m = edit.machine();
    STORAGE_CONTROLLER* ctl = m.find_controller(s.name);
    if (!s.add.empty()) {
        if (ctl) {
            return report_error(c, VBOX_E_OBJECT_IN_USE, "Storage controller named '" + s.name + "' already exists");
        }
        m.controllers.push_back(new_controller(s));
    } else if (!ctl) {
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + s.name + "'");
    } else if (s.remove) {
        remove_controller(edit.registry(), m, s.name);
    } else {
        change_controller(*ctl, s);
    }
    edit.commit_with_registry();
}

// ---- storageattach ----------------------------------------------------------

// The words of one storageattach.
struct STORAGEATTACH_ARGS {
    std::string controller;
    long port = -1;
    long device = -1;
    std::string type;     // hdd, dvddrive, fdd; empty: from the controller or the slot
    bool detach = false;  // --medium none
    std::string path;     // absolute; empty for an empty drive
    bool set_uuid = false;
    std::string uuid;  // with set_uuid: the medium's new UUID; empty: a new random one
};

std::string syntax_storageattach() {
    return syntax_text("storageattach",
                       {"<uuid|vmname>", "--storagectl <name>", "[--port <number>]", "[--device <number>]",
                        "[--type dvddrive|hdd|fdd]", "[--medium none|emptydrive|<uuid|filename>]",
                        "[--mtype normal|writethrough|immutable|shareable]", "[--nonrotational on|off]",
                        "[--discard on|off]", "[--hotpluggable on|off]", "[--setuuid <uuid>]", "[--comment <text>]"});
}

// False when the words are refused (the answer is given).
static bool read_storageattach_args(INVOCATION& c, STORAGEATTACH_ARGS& s) {
    if (!need_args(c, 2)) return false;
    std::string medium;
    bool have_medium = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--storagectl" && has_value)
            s.controller = c.args[++i];
        else if (a == "--port" && has_value && parse_int(c.args[i + 1], s.port))
            ++i;
        else if (a == "--device" && has_value && parse_int(c.args[i + 1], s.device))
            ++i;
        else if (a == "--type" && has_value)
            s.type = c.args[++i];
        else if (a == "--medium" && has_value) {
            medium = c.args[++i];
            have_medium = true;
        } else if (a == "--setuuid" && has_value) {
            s.set_uuid = true;
            s.uuid = c.args[++i];
        } else if ((a == "--mtype" || a == "--nonrotational" || a == "--discard" || a == "--hotpluggable" ||
                    a == "--comment") &&
                   has_value)
            ++i;
        else
            return bad_word(c, a, has_value);
    }
    if (s.controller.empty()) return refuse(c, "Storage controller name missing");
    if (s.port < 0 || s.device < 0) return refuse(c, "Port and device number must be given");
    if (!have_medium) return refuse(c, "Medium missing");
    if (!s.type.empty() && !one_of(s.type, {"hdd", "dvddrive", "fdd"})) {
        return refuse(c, "Invalid --type argument '" + s.type + "'");
    }
    s.detach = medium == "none";
    bool empty_drive = medium == "emptydrive" || medium == "";
    s.path = s.detach || empty_drive ? "" : absolute(medium);
    if (s.set_uuid && !s.uuid.empty() && !is_uuid(s.uuid)) {
        report_complaint(c, "Invalid UUID '" + s.uuid + "' specified");
        return false;
    }
    return storable(c, "path", s.path);
}

// The slot must exist on the controller. False when it does not (the
// answer is given).
static bool check_slot(INVOCATION& c, const STORAGE_CONTROLLER& ctl, const STORAGEATTACH_ARGS& s) {
    int max_port = ctl.port_slots();
    int max_device = ctl.device_slots();
    if (s.port < max_port && s.device < max_device) return true;
    return fail(c, NS_ERROR_INVALID_ARG,
                format("The port and/or device parameter are out of range: port=%ld "
                       "(must be in range [0, %d]), device=%ld (must be in range [0, %d])",
                       s.port, max_port - 1, s.device, max_device - 1));
}

// The medium file must exist, and a registered one must be of the kind
// asked for and, for a hard disk, held by no other machine. `med` is its
// registration, or nullptr. False when it does not fit (the answer is given).
static bool check_medium(INVOCATION& c, REGISTRY& reg, const MACHINE& m, const STORAGEATTACH_ARGS& s,
                         REGISTERED_MEDIUM*& med) {
    const std::string& path = s.path;
    std::string kind = medium_kind(s.type);
    if (!path.empty() && !file_exists(path)) {
        return fail(c, VBOX_E_FILE_ERROR, "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                    "MediumWrap", "IMedium");
    }
    med = path.empty() ? nullptr : reg.find_medium(path);
    if (med && med->type != kind) {
        return fail(c, VBOX_E_OBJECT_IN_USE, "Medium '" + path + "' is registered as a " + med->type + " image",
                    "MediumWrap", "IMedium");
    }
    if (med && kind == "disk" && !med->owner.empty() && med->owner != m.uuid) {
        return fail(c, VBOX_E_OBJECT_IN_USE,
                    "Cannot attach medium '" + path + "' {" + med->uuid +
                        "}: it is already attached to the virtual machine {" + med->owner + "}",
                    "MediumWrap", "IMedium");
    }
    REGISTERED_MEDIUM* other = s.uuid.empty() ? nullptr : reg.find_medium(s.uuid);
    if (other && other->path != path) {
        return fail(c, VBOX_E_OBJECT_IN_USE,
                    "Cannot register the hard disk '" + path + "' {" + s.uuid + "} because a hard disk '" +
                        other->path + "' with UUID {" + s.uuid + "} already exists",
                    "VirtualBoxWrap", "IVirtualBox");
    }
    return true;
}

// The UUID a medium gets when it is registered or given a new one: the
// image's own, unless --setuuid gives one. An image whose own UUID another
// registered medium has (a copy of it, as it were) gets a new one.
static std::string new_medium_uuid(const REGISTRY& reg, const STORAGEATTACH_ARGS& s) {
    if (s.set_uuid) return s.uuid.empty() ? make_uuid() : s.uuid;
    std::string own = image_uuid(s.path);
    for (const REGISTERED_MEDIUM& med : reg.media) {
        if (med.uuid == own && med.path != s.path) return make_uuid();
    }
    return own;
}

// Puts the medium in the slot, registering it when it is new; the machine
// holds it from now on. --setuuid gives the medium its UUID when nobody
// holds it yet.
static void attach_medium(MACHINE_EDIT& edit, const STORAGEATTACH_ARGS& s, REGISTERED_MEDIUM* med) {
    MACHINE& m = edit.machine();
    ATTACHMENT a;
    a.controller = s.controller;
    a.port = static_cast<int>(s.port);
    a.device = static_cast<int>(s.device);
    a.type = s.type;
    a.path = s.path;
    if (!s.path.empty()) {
        REGISTRY& reg = edit.registry();
        if (!med) {
            std::string uuid = new_medium_uuid(reg, s);
            reg.media.push_back({uuid, medium_kind(s.type), s.path, ""});
            med = &reg.media.back();
            edit.log_service("Opened medium '" + s.path + "' {" + med->uuid + "}");
        } else if (s.set_uuid && med->owner.empty()) {
            med->uuid = new_medium_uuid(reg, s);
        }
        med->owner = m.uuid;
        a.medium_uuid = med->uuid;
    }
    m.attachments.push_back(a);
}

void cmd_storageattach(INVOCATION& c) {
    STORAGEATTACH_ARGS s;
    if (!read_storageattach_args(c, s)) return;

    MACHINE_EDIT edit(c, c.args[0], OPEN_STOPPED);
    if (!edit.opened()) return;
    MACHINE& m = edit.machine();
    STORAGE_CONTROLLER* ctl = m.find_controller(s.controller);
    // VBoxManage looks for the controller itself, before it asks VirtualBox
    // for anything: its complaint carries no result code.
    if (!ctl) return report_complaint(c, "Could not find a controller named '" + s.controller + "'");
    if (!check_slot(c, *ctl, s)) return;
    auto slot = std::find_if(m.attachments.begin(), m.attachments.end(), [&](const ATTACHMENT& a) {
        return a.controller == s.controller && a.port == s.port && a.device == s.device;
    });
    if (s.type.empty()) {
        if (ctl->bus == "floppy")
            s.type = "fdd";
        else if (slot != m.attachments.end())
            s.type = slot->type;
        else
            return report_syntax(c, "Argument --type is missing");
    }
    if ((s.type == "fdd") != (ctl->bus == "floppy")) {
        return report_error(c, NS_ERROR_INVALID_ARG,
                            "The medium type '" + s.type + "' does not fit the controller '" + s.controller + "'");
    }
    REGISTERED_MEDIUM* med = nullptr;
    if (!check_medium(c, edit.registry(), m, s, med)) return;
    // Whatever the slot held before is detached first.
    if (slot != m.attachments.end()) {
        release_medium(edit.registry(), m, slot->path);
        m.attachments.erase(slot);
    }
    if (!s.detach) attach_medium(edit, s, med);
    edit.commit_with_registry();
}

}  // namespace vbox
