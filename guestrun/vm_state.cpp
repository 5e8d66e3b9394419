// The one table of VirtualBox machine states (vm_state.h).

#include "guestrun/vm_state.h"

namespace {

struct VM_STATE_ROW {
    VM_STATE state;
    const char* text;
    bool online, saving, restoring, suspended, crashed, running;
};

// Every short state name of "showvminfo --machinereadable". Live snapshot
// and teleport states keep the machine online: its VM process runs on
// meanwhile ("teleportingpausedvm" with the guest paused).
// "deletingsnapshotlivepaused" reads not suspended: the flag follows what
// pause() and resume() did, and nothing resumes a machine there.
// Columns after the word: online, saving, restoring, suspended, crashed,
// running (vm_state.h).
const VM_STATE_ROW STATE_TABLE[] = {
    {VM_STATE::POWEROFF, "poweroff", false, false, false, false, false, false},
    {VM_STATE::SAVED, "saved", false, false, false, false, false, false},
    {VM_STATE::TELEPORTED, "teleported", false, false, false, false, false, false},
    {VM_STATE::ABORTED, "aborted", false, false, false, false, true, true},
    {VM_STATE::ABORTED_SAVED, "aborted-saved", false, false, false, false, true, true},
    {VM_STATE::RUNNING, "running", true, false, false, false, false, true},
    {VM_STATE::PAUSED, "paused", true, false, false, true, false, true},
    {VM_STATE::GURU_MEDITATION, "gurumeditation", false, false, false, false, true, true},
    {VM_STATE::TELEPORTING, "teleporting", true, false, false, false, false, true},
    {VM_STATE::LIVE_SNAPSHOTTING, "livesnapshotting", true, false, false, false, false, true},
    {VM_STATE::STARTING, "starting", true, false, false, false, false, true},
    {VM_STATE::STOPPING, "stopping", true, false, false, false, false, true},
    {VM_STATE::SAVING, "saving", true, true, false, false, false, true},
    {VM_STATE::RESTORING, "restoring", true, false, true, false, false, true},
    {VM_STATE::TELEPORTING_PAUSED_VM, "teleportingpausedvm", true, false, false, true, false, true},
    {VM_STATE::TELEPORTING_IN, "teleportingin", true, false, false, false, false, true},
    {VM_STATE::DELETING_SNAPSHOT_LIVE, "deletingsnapshotlive", true, false, false, false, false, true},
    {VM_STATE::DELETING_SNAPSHOT_LIVE_PAUSED, "deletingsnapshotlivepaused", true, false, false, false, false, true},
    {VM_STATE::ONLINE_SNAPSHOTTING, "onlinesnapshotting", true, false, false, false, false, true},
    // Operations on a machine without a VM process.
    {VM_STATE::RESTORING_SNAPSHOT, "restoringsnapshot", false, false, false, false, false, false},
    {VM_STATE::DELETING_SNAPSHOT, "deletingsnapshot", false, false, false, false, false, false},
    {VM_STATE::SETTING_UP, "settingup", false, false, false, false, false, false},
    {VM_STATE::SNAPSHOTTING, "snapshotting", false, false, false, false, false, false},
};

const VM_STATE_ROW* row_of(VM_STATE state) {
    for (const VM_STATE_ROW& row : STATE_TABLE) {
        if (row.state == state) return &row;
    }
    return nullptr;
}

}  // namespace

VM_STATE vm_state_from_text(const std::string& text) {
    for (const VM_STATE_ROW& row : STATE_TABLE) {
        if (text == row.text) return row.state;
    }
    return VM_STATE::OTHER;
}

const char* vm_state_text(VM_STATE state) {
    const VM_STATE_ROW* row = row_of(state);
    return row ? row->text : "unknown";
}

VM_STATE_FLAGS vm_state_flags(VM_STATE state) {
    VM_STATE_FLAGS flags;
    const VM_STATE_ROW* row = row_of(state);
    if (!row) return flags;
    flags.online = row->online;
    flags.saving = row->saving;
    flags.restoring = row->restoring;
    flags.suspended = row->suspended;
    flags.crashed = row->crashed;
    flags.running = row->running;
    return flags;
}
