// VM_STATE: the machine state VirtualBox reports in the "VMState=" line of
// "showvminfo --machinereadable", decoded once.
//
// One table (vm_state.cpp) holds every state word VBoxManage prints, the
// enum value it stands for and how the VM record's five flags (online,
// saving, restoring, suspended, crashed) read in it, plus whether it counts
// as a running state for poll()'s "no longer is a running state" line.
// VBOX_VM::poll() sets VBOX_VM::vm_state and the flags from this table
// alone; code that needs more than a flag switches on the enum.
//
// Plain data and pure functions; any thread.

#ifndef GUESTRUN_VM_STATE_H
#define GUESTRUN_VM_STATE_H

#include <string>

enum class VM_STATE {
    UNKNOWN,  // no answer yet: the record was never polled successfully
    OTHER,    // an answer with a state word not in the table: read as off
    POWEROFF,
    SAVED,
    TELEPORTED,
    ABORTED,
    ABORTED_SAVED,  // the VM process died while restoring a saved state (7.0 on)
    RUNNING,
    PAUSED,
    GURU_MEDITATION,
    TELEPORTING,
    LIVE_SNAPSHOTTING,
    STARTING,
    STOPPING,
    SAVING,
    RESTORING,
    TELEPORTING_PAUSED_VM,
    TELEPORTING_IN,
    DELETING_SNAPSHOT_LIVE,
    DELETING_SNAPSHOT_LIVE_PAUSED,
    ONLINE_SNAPSHOTTING,  // a snapshot of a paused machine (5.0 on)
    RESTORING_SNAPSHOT,
    DELETING_SNAPSHOT,
    SETTING_UP,
    SNAPSHOTTING,
};

// How the VM record's flags read in one state.
struct VM_STATE_FLAGS {
    bool online = false;     // running or about to run: the VM process works
    bool saving = false;     // writing its saved state
    bool restoring = false;  // reading a saved state back
    bool suspended = false;  // paused
    bool crashed = false;    // stopped abnormally
    // A state poll() does not log as "no longer is a running state": the
    // online ones and the crashed ones, which the supervisor reports itself.
    bool running = false;
};

// The state named by the word after "VMState=" (case matters, as VBoxManage
// prints it in lower case). OTHER for a word the table does not know.
VM_STATE vm_state_from_text(const std::string& text);

// The word VBoxManage prints for `state`; "unknown" for UNKNOWN and OTHER.
const char* vm_state_text(VM_STATE state);

// The flags of `state`; all false for UNKNOWN and OTHER.
VM_STATE_FLAGS vm_state_flags(VM_STATE state);

#endif
