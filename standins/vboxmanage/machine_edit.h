// A change to the stored state, as one scoped object.
//
// REGISTRY_EDIT takes the state lock and loads the registry; MACHINE_EDIT
// also opens one registered machine by name or UUID and, as the command
// asks, settles a VM process that has gone (the machine reads aborted) or
// refuses a machine whose VM process runs. Nothing is written until the
// command commits: a command that fails half-way returns, and the edit's
// destructor releases the lock and leaves the files as they were.
//
// The edit owns the lock from its construction to unlock() or its end. The
// lock is an flock() on a file of its own, so one process holds one edit at
// a time: a second one, or a fault rule's counter update, inside it would
// wait for itself. Errors go to the INVOCATION the edit was made for; an
// edit made for a step nobody answers for (the end of a transient state)
// reports nothing.
//
// Readers take no edit: read_machine() loads without the lock, since every
// file is replaced whole.
#ifndef STANDINS_VBOXMANAGE_MACHINE_EDIT_H
#define STANDINS_VBOXMANAGE_MACHINE_EDIT_H

#include <string>

#include "standins/vboxmanage/invocation.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

class REGISTRY_EDIT {
public:
    explicit REGISTRY_EDIT(INVOCATION& c);
    REGISTRY_EDIT(const REGISTRY_EDIT&) = delete;
    REGISTRY_EDIT& operator=(const REGISTRY_EDIT&) = delete;

    REGISTRY& registry() { return reg_; }
    // Writes the registry. False, with the failure as the command's answer,
    // when it cannot be written.
    bool commit_registry();
    // Writes a machine's settings file, likewise.
    bool commit_machine(const MACHINE& m);
    // One line in VBoxSVC.log, timed from the service's start.
    void log_service(const std::string& text) const;
    // Releases the lock early; nothing may be committed after it.
    void unlock() { lock_.unlock(); }

protected:
    REGISTRY_EDIT(const std::string& home, INVOCATION* c);

    std::string home_;
    INVOCATION* c_;  // where errors go; nullptr: nobody to answer
    STATE_LOCK lock_;
    REGISTRY reg_;  // loaded under lock_, so declared after it
};

// How a MACHINE_EDIT opens its machine.
// Every policy but OPEN_AS_STORED settles: a VM process that has gone
// leaves the machine aborted, and that is stored (and logged) at once, even
// when the command then refuses the machine or stores nothing itself.
enum OPEN_POLICY {
    OPEN_SETTLED,    // settled
    OPEN_STOPPED,    // settled, and refused (session locked) while a VM process runs
    OPEN_RUNNING,    // settled, and refused (not running) without a VM process
    OPEN_AS_STORED,  // as the settings file says
};

class MACHINE_EDIT : public REGISTRY_EDIT {
public:
    // For a command: a machine that is not registered, or whose settings
    // file cannot be read, is answered as not found.
    MACHINE_EDIT(INVOCATION& c, const std::string& key, OPEN_POLICY policy = OPEN_SETTLED);
    // For a step nobody answers for: the machine as stored, or none.
    MACHINE_EDIT(const std::string& home, const std::string& uuid);

    // False when the machine could not be opened (the answer is given).
    bool opened() const { return opened_; }
    MACHINE& machine() { return m_; }

    // Writes the machine's settings file. False, with the failure as the
    // command's answer, when it cannot be written.
    bool commit();
    // The settings file, then the registry (the media the machine holds).
    void commit_with_registry();
    // "state 'from' -> 'now'" in VBoxSVC.log; nothing when the state is the
    // same.
    void log_state_change(MACHINE_STATE from) const;

private:
    bool open(const std::string& key, OPEN_POLICY policy);

    MACHINE m_;
    bool opened_ = false;
};

// A reader's look at a registered machine, without the lock. False, with
// not found as the answer, when it cannot be read.
bool read_machine(INVOCATION& c, const std::string& key, MACHINE& m);

// Ends a transient state after a short while: the machine moves as the
// event `done` says, unless another command changed its state meanwhile so
// that it no longer accepts `done`. When the new state has no VM process,
// that process is continued (it may be stopped) and returned in pid/start so
// the caller can wait for it to leave. Takes the lock itself: the caller
// holds no edit.
void finish_transient(const std::string& home, const std::string& uuid, STATE_EVENT done, int* pid, long long* start);

}  // namespace vbox

#endif
