// snapshot: take, list, delete and restore the guest's saved progress.
//
// Snapshot names may repeat, as VirtualBox allows; a name finds the first
// snapshot of that name in the order they were taken (a UUID always finds
// its own).
#include <signal.h>

#include <algorithm>
#include <set>
#include <vector>

#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

// One snapshot of the tree as a listing shows it: its depth and the suffix
// of its machine-readable keys ("" for the root, "-1" for the root's first
// child, "-1-2" for that child's second child).
struct TREE_ENTRY {
    const SNAPSHOT* snapshot;
    int depth;
    std::string key;
};

static void walk_tree(const MACHINE& m, const SNAPSHOT& s, int depth, const std::string& key,
                      std::set<std::string>& seen, std::vector<TREE_ENTRY>& out) {
    seen.insert(s.uuid);
    out.push_back({&s, depth, key});
    int child = 0;
    for (const SNAPSHOT& c : m.snapshots) {
        if (c.parent == s.uuid && !seen.count(c.uuid)) {
            walk_tree(m, c, depth + 1, key + format("-%d", ++child), seen, out);
        }
    }
}

// Every snapshot once, in tree order: each root (no parent, or one that is
// not among the snapshots) in the order taken, followed by its children.
// A parent cycle, which only a hand-made settings file has, has no root:
// the first snapshot not yet listed is taken as one, so the walk ends.
// Roots after the first (hand-made too) continue the first one's numbering.
static std::vector<TREE_ENTRY> snapshot_tree(const MACHINE& m) {
    auto has_parent = [&](const SNAPSHOT& s) {
        return std::any_of(m.snapshots.begin(), m.snapshots.end(),
                           [&](const SNAPSHOT& p) { return p.uuid == s.parent; });
    };
    std::set<std::string> seen;
    std::vector<TREE_ENTRY> out;
    int roots = 0;
    for (int pass = 0; pass < 2; pass++) {
        for (const SNAPSHOT& s : m.snapshots) {
            if (seen.count(s.uuid) || (pass == 0 && has_parent(s))) continue;
            int first_children = 0;
            for (const TREE_ENTRY& e : out) first_children += e.depth == 1;
            walk_tree(m, s, 0, roots++ == 0 ? "" : format("-%d", first_children + 1), seen, out);
        }
    }
    return out;
}

static void list_snapshots(const MACHINE& m, std::string& out) {
    for (const TREE_ENTRY& e : snapshot_tree(m)) {
        std::string indent(3 * (e.depth + 1), ' ');
        const SNAPSHOT& s = *e.snapshot;
        out +=
            indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        if (!s.description.empty()) out += indent + "Description:\n" + s.description + "\n";
    }
}

static void list_snapshots_machine_readable(const MACHINE& m, std::string& out) {
    for (const TREE_ENTRY& e : snapshot_tree(m)) {
        const SNAPSHOT& s = *e.snapshot;
        out += "SnapshotName" + e.key + "=\"" + s.name + "\"\n";
        out += "SnapshotUUID" + e.key + "=\"" + s.uuid + "\"\n";
        if (!s.description.empty()) out += "SnapshotDescription" + e.key + "=\"" + s.description + "\"\n";
        if (s.uuid == m.current_snapshot) {
            out += "CurrentSnapshotName=\"" + s.name + "\"\nCurrentSnapshotUUID=\"" + s.uuid +
                   "\"\nCurrentSnapshotNode=\"SnapshotName" + e.key + "\"\n";
        }
    }
}

// The words of one snapshot command.
struct SNAPSHOT_ARGS {
    std::string verb;  // take, delete, restore, restorecurrent, list
    std::string name;  // of the snapshot, for take, delete and restore
    std::string description;
    bool live = false;  // take --live: a running machine runs on
    bool machine_readable = false;
};

std::string syntax_snapshot() {
    return syntax_text("snapshot", {"<uuid|vmname>", "take <name> [--description <desc>] [--live] [--pause] |",
                                    "delete <uuid|snapname> |", "restore <uuid|snapname> |", "restorecurrent |",
                                    "list [--details|--machinereadable]"});
}

// False when the words are refused (the answer is given).
static bool read_snapshot_args(INVOCATION& c, SNAPSHOT_ARGS& a) {
    if (!need_args(c, 2)) return false;
    a.verb = c.args[1];
    const std::string& verb = a.verb;
    if (verb == "take" || verb == "delete" || verb == "restore") {
        if (c.args.size() < 3) return refuse(c, "Snapshot name missing");
        a.name = c.args[2];
        if (!storable(c, "name", a.name)) return false;
        for (size_t i = 3; i < c.args.size(); i++) {
            const std::string& w = c.args[i];
            bool has_value = i + 1 < c.args.size();
            if (verb == "take" && w == "--description" && has_value)
                a.description = c.args[++i];
            else if (verb == "take" && w == "--live")
                a.live = true;
            else if (verb == "take" && w == "--pause")
                continue;
            else
                return bad_word(c, w, has_value);
        }
        return storable(c, "description", a.description);
    }
    if (verb == "list") {
        for (size_t i = 2; i < c.args.size(); i++) {
            if (c.args[i] == "--machinereadable")
                a.machine_readable = true;
            else if (c.args[i] != "--details")
                return bad_word(c, c.args[i], false);
        }
        return true;
    }
    if (verb == "restorecurrent") {
        if (c.args.size() > 2) return bad_word(c, c.args[2], false);
        return true;
    }
    return bad_word(c, verb, false);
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
    if (a.machine_readable)
        list_snapshots_machine_readable(m, c.out);
    else
        list_snapshots(m, c.out);
}

// How a machine with a VM process is snapshotted: --live lets a running
// machine run on ("livesnapshotting"); else a running machine is paused for
// the snapshot and resumed after it, and a paused one shows
// "onlinesnapshotting" while its snapshot is written.
static bool begin_online_snapshot(INVOCATION& c, MACHINE& m, bool live, bool& paused_here) {
    if (live && move_state(m, EVENT_LIVE_SNAPSHOT)) return true;
    if (m.state == STATE_RUNNING) {
        move_state(m, EVENT_PAUSE);
        kill(m.pid, SIGSTOP);
        paused_here = true;
    }
    if (move_state(m, EVENT_ONLINE_SNAPSHOT)) return true;
    // As err_snapshot_take_stopping_4.2.6.txt: the console refuses, naming
    // the state in its words.
    return fail(c, VBOX_E_INVALID_VM_STATE,
                std::string("Cannot take a snapshot of the machine while it is changing the state (machine state: ") +
                    console_state(shown_state(m.state, standin_release().number)) + ")",
                "ConsoleWrap", "IConsole");
}

// Resumes a machine the snapshot paused, unless another command changed
// its state meanwhile.
static void resume_after_snapshot(const std::string& home, const std::string& uuid) {
    MACHINE_EDIT edit(home, uuid);
    if (!edit.opened() || edit.machine().state != STATE_PAUSED) return;
    MACHINE& m = edit.machine();
    move_state(m, EVENT_RESUME);
    edit.commit();
    edit.log_state_change(STATE_PAUSED);
    kill(m.pid, SIGCONT);
}

static void snapshot_take(INVOCATION& c, MACHINE_EDIT& edit, const SNAPSHOT_ARGS& a) {
    MACHINE& m = edit.machine();
    MACHINE_STATE from = m.state;
    bool online = state_has_process(m.state), paused_here = false;
    if (online && !begin_online_snapshot(c, m, a.live, paused_here)) return;
    SNAPSHOT s;
    s.uuid = make_uuid();
    s.name = a.name;
    s.description = a.description;
    s.parent = m.current_snapshot;
    s.taken_at = now_seconds();
    s.online = online;
    s.guest = m.guest;
    m.snapshots.push_back(s);
    m.current_snapshot = s.uuid;
    if (online) vm_log(m, "Taking snapshot '" + a.name + "' {" + s.uuid + "}\n");
    edit.commit();
    edit.log_state_change(from);
    c.out += PROGRESS;
    c.out += "Snapshot taken. UUID: " + s.uuid + "\n";
    edit.log_service("Machine '" + m.name + "': took snapshot '" + a.name + "'");
    edit.unlock();
    if (!online) return;
    finish_transient(c.home, m.uuid, EVENT_SNAPSHOT_WRITTEN, nullptr, nullptr);
    if (paused_here) resume_after_snapshot(c.home, m.uuid);
}

// The snapshot's children move up to its parent; one with more than one
// child stays. A running or paused machine shows "deletingsnapshotlive" or
// "deletingsnapshotlivepaused" while the snapshot is merged, as VirtualBox's
// states of derived/showvminfo_mr_6.1_state_deletingsnapshotlive*.txt.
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
    MACHINE_STATE from = m.state;
    bool live = move_state(m, EVENT_DELETE_SNAPSHOT);
    edit.commit();
    edit.log_state_change(from);
    c.out += PROGRESS;
    if (!live) return;
    edit.unlock();
    finish_transient(c.home, m.uuid, EVENT_SNAPSHOT_WRITTEN, nullptr, nullptr);
}

// restore and restorecurrent: the guest's progress as the snapshot kept it,
// in the state the snapshot was taken in (saved when with a VM process).
static void snapshot_restore(INVOCATION& c, MACHINE_EDIT& edit, const SNAPSHOT_ARGS& a) {
    MACHINE& m = edit.machine();
    if (state_has_process(m.state)) {
        return report_error(c, VBOX_E_INVALID_VM_STATE,
                            std::string("Cannot delete the current state of the running machine (machine state: ") +
                                human_state(shown_state(m.state, standin_release().number)) + ")",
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
