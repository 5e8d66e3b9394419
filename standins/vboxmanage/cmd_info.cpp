// showvminfo and showhdinfo: readers, so they take no lock (every file is
// replaced whole) and change nothing.
#include <sys/stat.h>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

static std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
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
        o += "Shared folder:               Name: '" + f.name + "', Host path: '" + f.hostpath + "'\n";
    }
    o += "VRDE:                        " + m.setting("vrde") + "\n";
}

// --machinereadable: key=value lines, as scripts read them.
static void print_machine_readable(std::string& o, const MACHINE& m, MACHINE_STATE state) {
    o += "name=" + quoted(m.name) + "\n";
    o += "groups=\"/\"\n";
    o += "ostype=" + quoted(m.ostype) + "\n";
    o += "UUID=" + quoted(m.uuid) + "\n";
    o += "CfgFile=" + quoted(m.cfg_path) + "\n";
    o += "SnapFldr=" + quoted(m.folder() + "/Snapshots") + "\n";
    o += "LogFldr=" + quoted(m.log_dir()) + "\n";
    o += "description=" + quoted(m.setting("description")) + "\n";
    static const char* const NUMERIC[] = {"memory", "cpus", "cpuexecutioncap", "vram"};
    for (const auto& s : m.settings) {
        if (s.first == "description") continue;
        bool numeric = false;
        for (const char* n : NUMERIC) numeric = numeric || s.first == n;
        o += s.first + "=" + (numeric ? s.second : quoted(s.second)) + "\n";
    }
    o += "VMState=" + quoted(state_text(state)) + "\n";
    o += "VMStateChangeTime=" + quoted(iso_time(m.state_since)) + "\n";
    for (size_t i = 0; i < m.controllers.size(); i++) {
        const STORAGE_CONTROLLER& k = m.controllers[i];
        o += format("storagecontrollername%zu=\"%s\"\n", i, k.name.c_str());
        o += format("storagecontrollertype%zu=\"%s\"\n", i, k.chipset.c_str());
        o += format("storagecontrollerportcount%zu=\"%d\"\n", i, k.ports);
    }
    for (const ATTACHMENT& a : m.attachments) {
        o += format("\"%s-%d-%d\"=\"%s\"\n", a.controller.c_str(), a.port, a.device,
                    a.path.empty() ? "emptydrive" : a.path.c_str());
        if (!a.medium_uuid.empty()) {
            o += format("\"%s-ImageUUID-%d-%d\"=\"%s\"\n", a.controller.c_str(), a.port, a.device,
                        a.medium_uuid.c_str());
        }
    }
    for (size_t i = 0; i < m.natpf.size(); i++) {
        o += format("Forwarding(%zu)=\"%s\"\n", i, m.natpf[i].c_str());
    }
    for (size_t i = 0; i < m.bwgroups.size(); i++) {
        const BANDWIDTH_GROUP& g = m.bwgroups[i];
        o += format("BandwidthGroup%zu=\"%s,%s,%s\"\n", i, g.name.c_str(), g.type.c_str(), g.limit.c_str());
    }
    for (size_t i = 0; i < m.sharedfolders.size(); i++) {
        o += format("SharedFolderNameMachineMapping%zu=\"%s\"\n", i + 1, m.sharedfolders[i].name.c_str());
        o += format("SharedFolderPathMachineMapping%zu=\"%s\"\n", i + 1, m.sharedfolders[i].hostpath.c_str());
    }
    if (const SNAPSHOT* s = m.find_snapshot(m.current_snapshot)) {
        o += "CurrentSnapshotName=" + quoted(s->name) + "\n";
        o += "CurrentSnapshotUUID=" + quoted(s->uuid) + "\n";
    }
    // Not a VirtualBox field: the stand-in's guest clock, for scripts.
    o += format("GuestClock=\"%.3f\"\n", m.guest.time);
}

void cmd_showvminfo(INVOCATION& c) {
    if (!need_args(c, 1, "showvminfo <uuid|vmname> [--details] [--machinereadable]")) return;
    bool machine_readable = false;
    for (size_t i = 1; i < c.args.size(); i++) {
        if (c.args[i] == "--machinereadable")
            machine_readable = true;
        else if (c.args[i] == "--details")
            continue;
        else
            return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
    }
    MACHINE m;
    if (!read_machine(c, c.args[0], m)) return;
    if (machine_readable)
        print_machine_readable(c.out, m, effective_state(m));
    else
        print_details(c.out, m, effective_state(m));
}

static double file_size_mb(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size / (1024.0 * 1024.0) : 0;
}

void cmd_showhdinfo(INVOCATION& c) {
    if (!need_args(c, 1, "showhdinfo <uuid|filename>")) return;
    if (c.args.size() > 1) return report_syntax(c, "Invalid parameter '" + c.args[1] + "'");
    std::string path = absolute(c.args[0]);
    REGISTRY reg = load_registry(c.home);
    REGISTERED_MEDIUM* med = reg.find_medium(path, "disk");
    if (!med) med = reg.find_medium(c.args[0], "disk");
    if (!med) {
        if (!file_exists(path)) {
            return report_error(c, VBOX_E_FILE_ERROR,
                                "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "MediumWrap",
                                "IMedium");
        }
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a registered hard disk '" + path + "'",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    double mb = file_size_mb(med->path);
    c.out += "UUID:           " + med->uuid + "\n";
    c.out += "Parent UUID:    base\n";
    c.out += std::string("State:          ") + (file_exists(med->path) ? "created" : "inaccessible") + "\n";
    c.out += "Type:           normal (base)\n";
    c.out += "Location:       " + med->path + "\n";
    c.out += "Storage format: VDI\n";
    c.out += "Format variant: dynamic default\n";
    c.out += format("Capacity:       %.0f MBytes\n", mb < 1 ? 1 : mb);
    c.out += format("Size on disk:   %.0f MBytes\n", mb);
    c.out += "Encryption:     disabled\n";
    if (!med->owner.empty()) {
        REGISTERED_MACHINE* owner = reg.find_machine(med->owner);
        c.out += "In use by VMs:  " + (owner ? owner->name : std::string("<inaccessible>")) + " (UUID: " + med->owner +
                 ")\n";
    }
}

}  // namespace vbox
