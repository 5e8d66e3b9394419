// showvminfo and showhdinfo: readers, so they take no lock (every file is
// replaced whole) and change nothing. Their output has the shape of real
// VirtualBox's (showvminfo_mr_*.txt, showhdinfo_*.txt), in the keys and
// lines the stand-in has values for.
#include <sys/stat.h>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

static std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// The state file of a machine that has one (VMStateFile=), named by the
// time it was written.
static std::string state_file(const MACHINE& m) {
    std::string stamp = precise_time(m.state_since);
    for (char& ch : stamp) {
        if (ch == ':' || ch == '.') ch = '-';
    }
    return m.folder() + "/Snapshots/" + stamp + ".sav";
}

// The form for people.
static void print_details(std::string& o, const MACHINE& m, MACHINE_STATE state) {
    o += "Name:                        " + m.name + "\n";
    o += "Guest OS:                    " + m.ostype + "\n";
    o += "UUID:                        " + m.uuid + "\n";
    o += "Config file:                 " + m.cfg_path + "\n";
    o += "Memory size:                 " + m.setting("memory") + "MB\n";
    o += "Number of CPUs:              " + m.setting("cpus") + "\n";
    o += "CPU exec cap:                " + m.setting("cpuexecutioncap") + "%\n";
    o += std::string("State:                       ") + human_state(state) + " (since " + iso_time(m.state_since) +
         ")\n";
    for (const STORAGE_CONTROLLER& k : m.controllers) {
        o += "Storage Controller Name:     " + k.name + " (" + k.chipset + ")\n";
    }
    for (const ATTACHMENT& a : m.attachments) {
        o += format("%s (%d, %d): %s (UUID: %s)\n", a.controller.c_str(), a.port, a.device,
                    a.path.empty() ? "Empty" : a.path.c_str(), a.medium_uuid.c_str());
    }
    o += "NIC 1:                       " + m.setting("nic1") + ", Cable connected: " + m.setting("cableconnected1") +
         "\n";
    for (size_t i = 0; i < m.natpf.size(); i++) {
        o += format("NIC 1 Rule(%zu):   %s\n", i, m.natpf[i].c_str());
    }
    for (const SHARED_FOLDER& f : m.sharedfolders) {
        o += "Shared folder:               Name: '" + f.name + "', Host path: '" + f.hostpath + "'" +
             (f.transient ? " (transient mapping)" : "") + "\n";
    }
    o += "VRDE:                        " + m.setting("vrde") + "\n";
}

// How a stored setting is printed: VirtualBox's key for it and whether its
// value is a bare number. Settings not listed print under their own name,
// quoted.
struct SETTING_KEY {
    const char* setting;
    const char* key;
    bool numeric;
};

static const SETTING_KEY SETTING_KEYS[] = {
    {"memory", "memory", true},       {"cpus", "cpus", true},     {"cpuexecutioncap", "cpuexecutioncap", true},
    {"vram", "vram", true},           {"usbehci", "ehci", false}, {"usbxhci", "xhci", false},
    {"vrdeport", "vrdeports", false},
};

static void print_setting(std::string& o, const std::string& setting, const std::string& value) {
    for (const SETTING_KEY& k : SETTING_KEYS) {
        if (setting != k.setting) continue;
        // The port asked for is shown in vrdeports; vrdeport, the port in
        // use, is -1 while no server listens.
        if (setting == "vrdeport") o += "vrdeport=-1\n";
        o += std::string(k.key) + "=" + (k.numeric ? value : quoted(value)) + "\n";
        return;
    }
    o += setting + "=" + quoted(value) + "\n";
}

// Every slot of every controller: its medium, "emptydrive" for a drive
// without one, "none" for a slot without a drive.
static void print_attachments(std::string& o, const MACHINE& m) {
    for (const STORAGE_CONTROLLER& k : m.controllers) {
        for (int port = 0; port < k.port_slots(); port++) {
            for (int device = 0; device < k.device_slots(); device++) {
                const ATTACHMENT* a = m.find_attachment(k.name, port, device);
                std::string medium = !a ? "none" : a->path.empty() ? "emptydrive" : a->path;
                o += format("\"%s-%d-%d\"=\"%s\"\n", k.name.c_str(), port, device, medium.c_str());
                if (a && !a->medium_uuid.empty()) {
                    o +=
                        format("\"%s-ImageUUID-%d-%d\"=\"%s\"\n", k.name.c_str(), port, device, a->medium_uuid.c_str());
                }
            }
        }
    }
}

// --machinereadable: key=value lines, as scripts read them.
static void print_machine_readable(std::string& o, const MACHINE& m, MACHINE_STATE state) {
    const RELEASE& r = standin_release();
    o += "name=" + quoted(m.name) + "\n";
    // A stray line of 6.1's output, as showvminfo_mr_6.1_poweroff_linux.txt
    // has it: readers must not take every line for key=value.
    if (r.at_least(V6_1) && !r.at_least(V7_0)) o += "Encryption:     disabled\n";
    o += "groups=\"/\"\n";
    o += "ostype=" + quoted(m.ostype) + "\n";
    o += "UUID=" + quoted(m.uuid) + "\n";
    o += "CfgFile=" + quoted(m.cfg_path) + "\n";
    o += "SnapFldr=" + quoted(m.folder() + "/Snapshots") + "\n";
    o += "LogFldr=" + quoted(m.log_dir()) + "\n";
    o += "hardwareuuid=" + quoted(m.uuid) + "\n";
    if (!m.setting("description").empty()) o += "description=" + quoted(m.setting("description")) + "\n";
    for (const auto& s : m.settings) {
        if (s.first != "description") print_setting(o, s.first, s.second);
    }
    o += "VMState=" + quoted(state_text(state)) + "\n";
    std::string changed = precise_time(m.state_since);
    o += "VMStateChangeTime=" + quoted(changed.substr(0, changed.size() - 1)) + "\n";  // without the 'Z'
    if (state == STATE_SAVED || state == STATE_ABORTED_SAVED) o += "VMStateFile=" + quoted(state_file(m)) + "\n";
    for (size_t i = 0; i < m.controllers.size(); i++) {
        const STORAGE_CONTROLLER& k = m.controllers[i];
        o += format("storagecontrollername%zu=\"%s\"\n", i, k.name.c_str());
        o += format("storagecontrollertype%zu=\"%s\"\n", i, k.chipset.c_str());
        o += format("storagecontrollerinstance%zu=\"0\"\n", i);
        o += format("storagecontrollermaxportcount%zu=\"%d\"\n", i, k.max_ports());
        o += format("storagecontrollerportcount%zu=\"%d\"\n", i, k.ports);
        o += format("storagecontrollerbootable%zu=\"on\"\n", i);
    }
    print_attachments(o, m);
    for (size_t i = 0; i < m.natpf.size(); i++) {
        o += format("Forwarding(%zu)=\"%s\"\n", i, m.natpf[i].c_str());
    }
    for (size_t i = 0; i < m.bwgroups.size(); i++) {
        const BANDWIDTH_GROUP& g = m.bwgroups[i];
        o += format("BandwidthGroup%zu=\"%s,%s,%s\"\n", i, g.name.c_str(), g.type.c_str(), g.limit.c_str());
    }
    if (state_has_process(state)) o += "SessionName=\"headless\"\n";
    // Permanent and transient folders are numbered apart, from 1 each.
    size_t permanent = 0, transient = 0;
    for (const SHARED_FOLDER& f : m.sharedfolders) {
        const char* kind = f.transient ? "Transient" : "Machine";
        size_t n = f.transient ? ++transient : ++permanent;
        o += format("SharedFolderName%sMapping%zu=\"%s\"\n", kind, n, f.name.c_str());
        o += format("SharedFolderPath%sMapping%zu=\"%s\"\n", kind, n, f.hostpath.c_str());
    }
    if (const SNAPSHOT* s = m.find_snapshot(m.current_snapshot)) {
        o += "CurrentSnapshotName=" + quoted(s->name) + "\n";
        o += "CurrentSnapshotUUID=" + quoted(s->uuid) + "\n";
    }
    // Not a VirtualBox field: the stand-in's guest clock, for scripts.
    o += format("GuestClock=\"%.3f\"\n", m.guest.time);
}

std::string syntax_showvminfo() {
    return syntax_text("showvminfo", {"<uuid|vmname> [--details]", "[--machinereadable]"}) + "\n" +
           syntax_text("showvminfo", {"<uuid|vmname> --log <idx>"});
}

// showvminfo --log: the machine's log of that index (0 the current one,
// then VBox.log.1 ...), or, when there is none, the answer of
// err_readlog_6.1.6.txt.
static void print_log(INVOCATION& c, const MACHINE& m, long index) {
    std::string path = index == 0 ? m.log_path() : format("%s.%ld", m.log_path().c_str(), index);
    std::string text;
    if (!read_whole_file(path, text)) {
        return report_error(c, VBOX_E_IPRT_ERROR, "Could not open log file '" + path + "' (VERR_FILE_NOT_FOUND)",
                            "MachineWrap", "IMachine");
    }
    c.out += text;
}

void cmd_showvminfo(INVOCATION& c) {
    if (!need_args(c, 1)) return;
    bool machine_readable = false;
    long log_index = -1;
    for (size_t i = 1; i < c.args.size(); i++) {
        bool has_value = i + 1 < c.args.size();
        if (c.args[i] == "--machinereadable") {
            machine_readable = true;
        } else if (c.args[i] == "--log" && has_value && parse_int(c.args[i + 1], log_index) && log_index >= 0) {
            ++i;
        } else if (c.args[i] != "--details") {
            bad_word(c, c.args[i], has_value);
            return;
        }
    }
    MACHINE m;
    if (!read_machine(c, c.args[0], m)) return;
    if (log_index >= 0) return print_log(c, m, log_index);
    MACHINE_STATE state = shown_state(effective_state(m), standin_release().number);
    if (machine_readable)
        print_machine_readable(c.out, m, state);
    else
        print_details(c.out, m, state);
}

// ---- showhdinfo -------------------------------------------------------------

static double file_size_mb(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size / (1024.0 * 1024.0) : 0;
}

// The image format, as the file name says it.
static const char* storage_format(const std::string& path) {
    std::string name = lower(path);
    auto ends_with = [&](const char* ext) {
        std::string e = ext;
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends_with(".vmdk")) return "VMDK";
    if (ends_with(".vhd")) return "VHD";
    return "VDI";
}

// The medium's state: a disk whose machine runs is locked for writing, as
// showhdinfo_6.x_linux_locked_write.txt shows it.
static const char* medium_state(const std::string& path, const REGISTERED_MACHINE* owner) {
    if (!file_exists(path)) return "inaccessible";
    MACHINE m;
    if (owner && load_machine(owner->cfg, m) && state_has_process(effective_state(m))) return "locked write";
    return "created";
}

// The lines of one image. `owner` is the machine that holds it, or nullptr;
// `owner_uuid` the holder the registry names, which may be inaccessible.
static void print_medium(std::string& o, const std::string& uuid, const std::string& path,
                         const REGISTERED_MACHINE* owner, const std::string& owner_uuid) {
    double mb = file_size_mb(path);
    const char* fmt = storage_format(path);
    o += "UUID:           " + uuid + "\n";
    o += "Parent UUID:    base\n";
    o += std::string("State:          ") + medium_state(path, owner) + "\n";
    o += "Type:           normal (base)\n";
    o += "Location:       " + path + "\n";
    o += std::string("Storage format: ") + fmt + "\n";
    o += "Format variant: dynamic default\n";
    o += format("Capacity:       %.0f MBytes\n", mb < 1 ? 1 : mb);
    o += format("Size on disk:   %.0f MBytes\n", mb);
    o += "Encryption:     disabled\n";
    // 6.x shows a VDI's block size (showhdinfo_6.x_*.txt); 5.x did not.
    if (std::string(fmt) == "VDI" && standin_release().at_least(version_number(6, 0, 0))) {
        o += "Property:       AllocationBlockSize=1048576\n";
    }
    if (!owner_uuid.empty()) {
        o += "In use by VMs:  " + (owner ? owner->name : std::string("<inaccessible>")) + " (UUID: " + owner_uuid +
             ")\n";
    }
}

std::string syntax_showhdinfo() {
    return syntax_text("showhdinfo", {"<uuid|filename>"});
}

// A registered disk shows its registration; an image that exists but is
// not registered is opened for the answer, as VirtualBox opens it, and
// shows its own UUID and no holder.
void cmd_showhdinfo(INVOCATION& c) {
    if (!need_args(c, 1)) return;
    if (c.args.size() > 1) {
        bad_word(c, c.args[1], false);
        return;
    }
    std::string path = absolute(c.args[0]);
    REGISTRY reg = load_registry(c.home);
    REGISTERED_MEDIUM* med = reg.find_medium(path, "disk");
    if (!med) med = reg.find_medium(c.args[0], "disk");
    if (med) {
        REGISTERED_MACHINE* owner = med->owner.empty() ? nullptr : reg.find_machine(med->owner);
        return print_medium(c.out, med->uuid, med->path, owner, med->owner);
    }
    if (!file_exists(path)) {
        return report_error(c, VBOX_E_FILE_ERROR,
                            "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "MediumWrap",
                            "IMedium");
    }
    print_medium(c.out, image_uuid(path), path, nullptr, "");
}

}  // namespace vbox
