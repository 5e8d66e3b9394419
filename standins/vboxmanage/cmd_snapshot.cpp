// snapshot: take, list, delete and restore the guest's saved progress.
#include <algorithm>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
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

void cmd_snapshot(INVOCATION& c) {
    if (!need_args(c, 2, "snapshot <uuid|vmname> take|delete|restore|restorecurrent|list ...")) return;
    const std::string& verb = c.args[1];
    std::string name, description;
    bool mr = false;
    if (verb == "take" || verb == "delete" || verb == "restore") {
        if (c.args.size() < 3) return report_syntax(c, "Snapshot name missing");
        name = c.args[2];
        if (!storable(c, "name", name)) return;
        for (size_t i = 3; i < c.args.size(); i++) {
            const std::string& a = c.args[i];
            if (verb == "take" && a == "--description" && i + 1 < c.args.size())
                description = c.args[++i];
            else if (verb == "take" && (a == "--live" || a == "--pause"))
                continue;
            else
                return report_syntax(c, "Invalid parameter '" + a + "'");
        }
        if (!storable(c, "description", description)) return;
    } else if (verb == "list") {
        for (size_t i = 2; i < c.args.size(); i++) {
            if (c.args[i] == "--machinereadable")
                mr = true;
            else if (c.args[i] != "--details")
                return report_syntax(c, "Invalid parameter '" + c.args[i] + "'");
        }
    } else if (verb == "restorecurrent") {
        if (c.args.size() > 2) return report_syntax(c, "Invalid parameter '" + c.args[2] + "'");
    } else {
        return report_syntax(c, "Invalid parameter '" + verb + "'");
    }

    if (verb == "list") {
        REGISTRY reg = load_registry(c.home);
        MACHINE m;
        if (!open_machine(c, reg, c.args[0], m)) return;
        if (m.snapshots.empty()) {
            c.out += "This machine does not have any snapshots\n";
            c.exit_status = 1;
            return;
        }
        if (mr) {
            for (size_t i = 0; i < m.snapshots.size(); i++) {
                std::string suffix = i == 0 ? "" : format("-%zu", i);
                c.out += "SnapshotName" + suffix + "=\"" + m.snapshots[i].name + "\"\n";
                c.out += "SnapshotUUID" + suffix + "=\"" + m.snapshots[i].uuid + "\"\n";
            }
            if (SNAPSHOT* s = m.find_snapshot(m.current_snapshot)) {
                c.out += "CurrentSnapshotName=\"" + s->name + "\"\nCurrentSnapshotUUID=\"" + s->uuid + "\"\n";
            }
        } else {
            list_snapshots(m, "", 0, c.out);
        }
        return;
    }

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    MACHINE m;
    if (!open_machine(c, reg, c.args[0], m)) return;
    settle(m);
    if (verb == "take") {
        SNAPSHOT s;
        s.uuid = make_uuid();
        s.name = name;
        s.description = description;
        s.parent = m.current_snapshot;
        s.taken_at = now_seconds();
        s.online = state_has_process(m.state);
        s.guest = m.guest;
        m.snapshots.push_back(s);
        m.current_snapshot = s.uuid;
        // A running machine goes on running while its snapshot is written;
        // for that while it shows "livesnapshotting".
        bool live = move_state(m, EVENT_LIVE_SNAPSHOT);
        if (s.online) vm_log(m, "Taking snapshot '" + name + "' {" + s.uuid + "}\n");
        store(c, m);
        c.out += PROGRESS;
        c.out += "Snapshot taken. UUID: " + s.uuid + "\n";
        svc_log(c.home, reg, "Machine '" + m.name + "': took snapshot '" + name + "'");
        lock.unlock();
        if (live) finish_transient(c.home, m.uuid, EVENT_SNAPSHOT_WRITTEN, nullptr, nullptr);
        return;
    }
    if (verb == "delete") {
        SNAPSHOT* s = m.find_snapshot(name);
        if (!s) {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + name + "'",
                                "MachineWrap", "IMachine");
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
        store(c, m);
        c.out += PROGRESS;
        return;
    }
    // restore, restorecurrent
    if (state_has_process(m.state)) {
        return report_error(c, VBOX_E_INVALID_VM_STATE,
                            std::string("Cannot delete the current state of the running machine (machine state: ") +
                                human_state(m.state) + ")",
                            "SessionMachine", "IMachine");
    }
    SNAPSHOT* s = verb == "restore" ? m.find_snapshot(name) : m.find_snapshot(m.current_snapshot);
    if (!s) {
        if (verb == "restore") {
            return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + name + "'",
                                "MachineWrap", "IMachine");
        }
        return report_error(c, VBOX_E_OBJECT_NOT_FOUND, "This machine does not have any snapshots", "MachineWrap",
                            "IMachine");
    }
    c.out += "Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n";
    m.current_snapshot = s->uuid;
    m.guest = s->guest;
    MACHINE_STATE from = m.state;
    move_state(m, s->online ? EVENT_RESTORE_ONLINE : EVENT_RESTORE_OFFLINE);
    store(c, m);
    log_state_change(c.home, reg, m, from);
    c.out += PROGRESS;
}

}  // namespace vbox
