// snapshot: take, list, delete and restore the guest's saved progress.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

static void list_snapshots(const MACHINE& m, const std::string& parent, int depth, std::string& out) {
    for (const SNAPSHOT& s : m.snapshots) {
        bool is_root = s.parent.empty() || std::none_of(m.snapshots.begin(), m.snapshots.end(),
                                                        [&](const SNAPSHOT& p) { return p.uuid == s.parent; });
        if ((parent.empty() && !is_root) || (!parent.empty() && s.parent != parent)) continue;
        out += std::string(3 * (depth + 1), ' ') + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
               (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        if (!s.description.empty()) {
            out += std::string(3 * (depth + 1), ' ') + "Description:\n" + s.description + "\n";
        }
        list_snapshots(m, s.uuid, depth + 1, out);
    }
}

// The words of one snapshot command.
struct SNAPSHOT_ARGS {
    std::string verb;  // take, delete, restore, restorecurrent, list
    std::string name;  // of the snapshot, for take, delete and restore
    std::string description;
    bool machine_readable = false;
};

// False when the words are refused (the answer is given).
static bool read_snapshot_args(INVOCATION& c, SNAPSHOT_ARGS& a) {
    if (!need_args(c, 2, "snapshot <uuid|vmname> take|delete|restore|restorecurrent|list ...")) return false;
    a.verb = c.args[1];
    const std::string& verb = a.verb;
    if (verb == "take" || verb == "delete" || verb == "restore") {
        if (c.args.size() < 3) return refuse(c, "Snapshot name missing");
        a.name = c.args[2];
        if (!storable(c, "name", a.name)) return false;
        for (size_t i = 3; i < c.args.size(); i++) {
            const std::string& w = c.args[i];
            if (verb == "take" && w == "--description" && i + 1 < c.args.size())
                a.description = c.args[++i];
            else if (verb == "take" && (w == "--live" || w == "--pause"))
                continue;
            else
                return refuse(c, "Invalid parameter '" + w + "'");
        }
        return storable(c, "description", a.description);
    }
    if (verb == "list") {
        for (size_t i = 2; i < c.args.size(); i++) {
            if (c.args[i] == "--machinereadable")
                a.machine_readable = true;
            else if (c.args[i] != "--details")
                return refuse(c, "Invalid parameter '" + c.args[i] + "'");
        }
        return true;
    }
    if (verb == "restorecurrent") {
        if (c.args.size() > 2) return refuse(c, "Invalid parameter '" + c.args[2] + "'");
        return true;
    }
    return refuse(c, "Invalid parameter '" + verb + "'");
}

// A reader: no lock.
static void snapshot_list(INVOCATION& c, const SNAPSHOT_ARGS& a) {
    MACHINE m;
    if (!read_machine(c, c.args[0], m)) return;
    if (m.snapshots.empty()) {
        c.out += "This machine does not have any snapshots\n";
        c.exit_status = 1;
        return;
    }
    if (!a.machine_readable) return list_snapshots(m, "", 0, c.out);
    for (size_t i = 0; i < m.snapshots.size(); i++) {
        std::string suffix = i == 0 ? "" : format("-%zu", i);
        c.out += "SnapshotName" + suffix + "=\"" + m.snapshots[i].name + "\"\n";
        c.out += "SnapshotUUID" + suffix + "=\"" + m.snapshots[i].uuid + "\"\n";
    }
    if (SNAPSHOT* s = m.find_snapshot(m.current_snapshot)) {
        c.out += "CurrentSnapshotName=\"" + s->name + "\"\nCurrentSnapshotUUID=\"" + s->uuid + "\"\n";
    }
}

static void snapshot_take(INVOCATION& c, MACHINE_EDIT& edit, const SNAPSHOT_ARGS& a) {
    MACHINE& m = edit.machine();
    SNAPSHOT s;
    s.uuid = make_uuid();
    s.name = a.name;
    s.description = a.description;
    s.parent = m.current_snapshot;
    s.taken_at = now_seconds();
    s.online = state_has_process(m.state);
    s.guest = m.guest;
    m.snapshots.push_back(s);
    m.current_snapshot = s.uuid;
    // A running machine goes on running while its snapshot is written;
    // for that while it shows "livesnapshotting".
    bool live = move_state(m, EVENT_LIVE_SNAPSHOT);
    if (s.online) vm_log(m, "Taking snapshot '" + a.name + "' {" + s.uuid + "}\n");
    edit.commit();
    c.out += PROGRESS;
    c.out += "Snapshot taken. UUID: " + s.uuid + "\n";
    edit.log_service("Machine '" + m.name + "': took snapshot '" + a.name + "'");
    edit.unlock();
    if (live) finish_transient(c.home, m.uuid, EVENT_SNAPSHOT_WRITTEN, nullptr, nullptr);
}

// The snapshot's children move up to its parent; one with more than one
// child stays.
static void snapshot_delete(INVOCATION& c, MACHINE_EDIT& edit, const std::string& name) {
    MACHINE& m = edit.machine();
    SNAPSHOT* s = m.find_snapshot(name);
    if (!s) {
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + name + "'", "MachineWrap",
                            "IMachine");
    }
    std::string uuid = s->uuid, parent = s->parent;
    int children = 0;
    for (const SNAPSHOT& x : m.snapshots) children += x.parent == uuid;
    if (children > 1) {
        return report_error(c, VBOX_E_INVALID_OBJECT_STATE,
                            "Snapshot '" + s->name + "' has more than one child snapshot and cannot be deleted",
                            "SessionMachine", "IMachine");
    }
    for (SNAPSHOT& x : m.snapshots) {
        if (x.parent == uuid) x.parent = parent;
    }
    if (m.current_snapshot == uuid) m.current_snapshot = parent;
    m.snapshots.erase(
        std::remove_if(m.snapshots.begin(), m.snapshots.end(), [&](const SNAPSHOT& x) { return x.uuid == uuid; }),
        m.snapshots.end());
    edit.commit();
    c.out += PROGRESS;
}

// restore and restorecurrent: the guest's progress as the snapshot kept it,
// in the state the snapshot was taken in (saved when with a VM process).
static void snapshot_restore(INVOCATION& c, MACHINE_EDIT& edit, const SNAPSHOT_ARGS& a) {
    MACHINE& m = edit.machine();
    if (state_has_process(m.state)) {
        return report_error(c, VBOX_E_INVALID_VM_STATE,
                            std::string("Cannot delete the current state of the running machine (machine state: ") +
                                human_state(m.state) + ")",
                            "SessionMachine", "IMachine");
    }
    bool named = a.verb == "restore";
    SNAPSHOT* s = named ? m.find_snapshot(a.name) : m.find_snapshot(m.current_snapshot);
    if (!s && named) {
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + a.name + "'",
                            "MachineWrap", "IMachine");
    }
    if (!s) {
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "This machine does not have any snapshots", "MachineWrap",
                            "IMachine");
    }
    c.out += "Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n";
    m.current_snapshot = s->uuid;
    m.guest = s->guest;
    MACHINE_STATE from = m.state;
    move_state(m, s->online ? EVENT_RESTORE_ONLINE : EVENT_RESTORE_OFFLINE);
    edit.commit();
    edit.log_state_change(from);
    c.out += PROGRESS;
}

void cmd_snapshot(INVOCATION& c) {
    SNAPSHOT_ARGS a;
    if (!read_snapshot_args(c, a)) return;
    if (a.verb == "list") return snapshot_list(c, a);

    MACHINE_EDIT edit(c, c.args[0]);
    if (!edit.opened()) return;
    if (a.verb == "take") return snapshot_take(c, edit, a);
    if (a.verb == "delete") return snapshot_delete(c, edit, a.name);
    snapshot_restore(c, edit, a);
}

}  // namespace vbox
