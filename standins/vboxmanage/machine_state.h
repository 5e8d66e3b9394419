// The run state of a machine, and the one table of how it changes.
//
// A state is written in the settings file in its text form ("poweroff",
// "livesnapshotting"); state_text() and parse_state() are the only places
// that know those words. Every change of state is an event (a command, or
// the VM process reporting what happened) looked up in the transition
// table: a state that does not accept an event stays as it is, and the
// command answers with its own error.
//
// The table is the same for every release. Two states are newer than some
// releases: a release that does not know a state shows the one it had in
// its place (shown_state), so showvminfo and the error texts follow the
// configured release while the stored state stays exact.
//
// Commands that do not change the state but need a kind of machine ask the
// two state classes instead: a change of the hardware needs a machine
// without a VM process (state_has_process false); control of the VM needs
// one. The guest clock runs only in state_guest_runs states.
//
// The VM process writes its own, finer states into VBox.log ("Changing the
// VM state from 'RUNNING' to 'SUSPENDING'"); vm_state_path() gives the
// steps between two machine states in those words.
//
// Plain data and pure functions; any thread.
#ifndef STANDINS_VBOXMANAGE_MACHINE_STATE_H
#define STANDINS_VBOXMANAGE_MACHINE_STATE_H

#include <string>
#include <vector>

namespace vbox {

enum MACHINE_STATE {
    STATE_POWEROFF,
    STATE_STARTING,  // VM process booting, VM_BOOT_SECONDS
    STATE_RUNNING,
    STATE_PAUSED,  // VM process stopped with SIGSTOP
    STATE_SAVING,  // savestate writing the state
    STATE_SAVED,
    STATE_RESTORING,  // VM process resuming a saved state
    STATE_LIVESNAPSHOTTING,
    STATE_ONLINESNAPSHOTTING,  // a snapshot of a paused machine; its process stays stopped
    STATE_STOPPING,            // powering off: the VM process ends it
    STATE_ABORTED,             // the VM process ended without the machine stopping
    STATE_ABORTED_SAVED,       // ... while restoring: the saved state is kept
    STATE_GURUMEDITATION,
    STATE_DELETING_SNAPSHOT_LIVE,    // a snapshot of a running machine is deleted; the guest runs on
    STATE_DELETING_SNAPSHOT_PAUSED,  // ... of a paused machine
    MACHINE_STATE_COUNT
};

// What changes a machine's state.
enum STATE_EVENT {
    EVENT_START,             // startvm: boots, or restores a saved machine
    EVENT_BOOTED,            // VM process: the boot or restore time is over
    EVENT_START_FAILED,      // VM process: the power-up failed
    EVENT_PAUSE,             // controlvm pause
    EVENT_RESUME,            // controlvm resume
    EVENT_POWER_OFF,         // controlvm poweroff: the machine is stopping
    EVENT_POWERED_OFF,       // VM process: the power-off is done
    EVENT_SAVE,              // controlvm savestate
    EVENT_SAVED,             // the saved state is written
    EVENT_LIVE_SNAPSHOT,     // snapshot take --live of a running machine
    EVENT_ONLINE_SNAPSHOT,   // snapshot take of a paused machine
    EVENT_SNAPSHOT_WRITTEN,  // the snapshot of a machine with a VM process is written, or deleted
    EVENT_DELETE_SNAPSHOT,   // snapshot delete of a machine with a VM process
    EVENT_RESTORE_ONLINE,    // snapshot restore of a snapshot taken with a VM process
    EVENT_RESTORE_OFFLINE,   // snapshot restore of one taken without
    EVENT_GUEST_POWER_OFF,   // the guest powered itself off
    EVENT_GUEST_PANIC,       // the guest crashed into guru meditation
    EVENT_PROCESS_LOST,      // the VM process has gone (killed, crashed)
};

// The text form: settings file, VMState, the service log.
const char* state_text(MACHINE_STATE s);
// The state named by `text`; false (and `s` untouched) for an unknown text.
bool parse_state(const std::string& text, MACHINE_STATE& s);
// The form showvminfo and the error texts use ("powered off").
const char* human_state(MACHINE_STATE s);
// The state a release (version_number() of version.h) shows for `s`:
// before 5.0 a snapshot of a paused machine shows "saving", before 7.0 a
// machine that died while restoring shows "aborted".
MACHINE_STATE shown_state(MACHINE_STATE s, int release);
// The console's name of a state, as VBox.log's "Console: Machine state
// changed to 'PoweredOff'" lines write it.
const char* console_state(MACHINE_STATE s);

// States in which a VM process exists.
bool state_has_process(MACHINE_STATE s);
// Running-like states in which the guest clock advances.
bool state_guest_runs(MACHINE_STATE s);

// The state `event` moves a machine in state `from` to. False when `from`
// does not accept the event.
bool next_state(MACHINE_STATE from, STATE_EVENT event, MACHINE_STATE& to);
bool state_accepts(MACHINE_STATE s, STATE_EVENT event);

// The VM process's states from one machine state to another, both ends
// included ("RUNNING", "SUSPENDING", "SUSPENDED" for a pause). Empty when
// either end has no VM process or the two are the same to it.
std::vector<const char*> vm_state_path(MACHINE_STATE from, MACHINE_STATE to);

}  // namespace vbox

#endif
