// The simulated VM process: a detached process (own session, reparented to
// init) that keeps one machine's run state, advances its guest clock while
// the machine runs, runs the guest script found on its first hard disk and
// writes the machine's VBox.log.
//
// The process and the commands share the machine's settings file under the
// state lock: commands change the state (pause, poweroff, snapshot, ...),
// the process carries out what the state says at its next tick (every
// 0.1 s) and records the guest's progress. Pause and resume also stop and
// continue the process itself (SIGSTOP/SIGCONT); a stopped process is never
// inside its locked section, because the command sends the signal while it
// holds the lock.
#ifndef STANDINS_VBOXMANAGE_VM_PROCESS_H
#define STANDINS_VBOXMANAGE_VM_PROCESS_H

#include <string>
#include <vector>

#include "standins/vboxmanage/store.h"

namespace vbox {

// Seconds a machine stays "starting" (or "restoring") before it runs.
const double VM_BOOT_SECONDS = 0.3;
// Period of the VM process's work loop.
const double VM_TICK_SECONDS = 0.1;

// One line of a guest script: at guest time `at`, do `verb` with `arg`.
struct GUEST_ACTION {
    double at = 0;
    std::string verb;  // log, cpu, net, append, create, floppy, oom, crash, poweroff
    std::string arg;
    int line = 0;
};

// First line of a guest script image.
extern const char* const GUEST_SCRIPT_MAGIC;

// Parses a guest script; false when `text` is not one. Lines that cannot be
// read go to `problems` and are skipped. Actions come out sorted by time,
// file order kept among equal times.
bool parse_guest_script(const std::string& text, std::vector<GUEST_ACTION>& actions,
                        std::vector<std::string>& problems);

// How a VM process starts, as the fault rules read by startvm say.
struct VM_START {
    std::string start_error;        // a VERR_ name the power-up fails with, or empty
    std::string start_form;         // which wording of start_error (power_up_errors.h)
    bool pid_line = true;           // false: no "Process ID: " line in the log
    bool crash_on_restore = false;  // the process dies while it restores a saved state
    bool crash_on_start = false;    // the process dies while it powers up (any start)
    bool vrde_unavailable = false;  // the remote desktop extension cannot be loaded
};

// Starts the VM process for machine `uuid` (startvm holds the state lock).
// Returns the process id, or -1. The process waits for `release_vm_process`
// before it touches any state, so the caller can record it first.
int spawn_vm_process(const std::string& home, const std::string& uuid, const VM_START& how, int& go_fd);
// Lets the spawned process begin (closes the pipe it waits on).
void release_vm_process(int go_fd);

}  // namespace vbox

#endif
