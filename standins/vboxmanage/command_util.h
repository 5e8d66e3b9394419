// What the subcommand files share: the checks of their words, and the
// answers more than one of them gives. Internal to the subcommands; main()
// sees only commands.h and invocation.h.
#ifndef STANDINS_VBOXMANAGE_COMMAND_UTIL_H
#define STANDINS_VBOXMANAGE_COMMAND_UTIL_H

#include <initializer_list>
#include <string>

#include "standins/vboxmanage/invocation.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// ---- argument checks --------------------------------------------------------

// A whole decimal number; false for an empty word or one with trailing text.
bool parse_int(const std::string& s, long& v);
bool is_on_off(const std::string& s);
bool one_of(const std::string& s, std::initializer_list<const char*> words);
// A path as VirtualBox takes it: relative to the caller's working directory.
std::string absolute(const std::string& path);
// Values are stored with '|' as a field separator; a name or path with one
// (or with a line break) is refused rather than stored wrongly. False after
// the refusal is reported.
bool storable(INVOCATION& c, const std::string& what, const std::string& value);
// At least `n` words after the subcommand; else rejected with the usage.
bool need_args(INVOCATION& c, size_t n, const char* usage);

// ---- shared answers ---------------------------------------------------------

void not_found_machine(INVOCATION& c, const std::string& key);
// A command that needs the VM process asked of a machine without one.
void not_running(INVOCATION& c, const MACHINE& m);

// Finds and loads a registered machine; an unreadable settings file (folder
// deleted, file corrupt) makes the machine inaccessible, so not found.
bool open_machine(INVOCATION& c, REGISTRY& reg, const std::string& key, MACHINE& m);
// open_machine for a change that needs the machine stopped: a machine with a
// VM process is locked by its session.
bool open_stopped_machine(INVOCATION& c, REGISTRY& reg, const std::string& key, MACHINE& m);
// Writes the machine's settings file / the registry; a failure is the
// command's answer.
void store(INVOCATION& c, const MACHINE& m);
void store(INVOCATION& c, const REGISTRY& reg);
void log_state_change(const std::string& home, const REGISTRY& reg, const MACHINE& m, MACHINE_STATE from);
// Ends a transient state after a short while: the machine moves as the
// event `done` says, unless another command changed its state meanwhile so
// that it no longer accepts `done`. When the new state has no VM process,
// that process is continued (it may be stopped) and returned in pid/start so
// the caller can wait for it to leave.
void finish_transient(const std::string& home, const std::string& uuid, STATE_EVENT done, int* pid, long long* start);

// ---- registry and media -----------------------------------------------------

// Drops registrations whose settings file is gone, so that a new machine
// of the same name is found first.
void forget_inaccessible(REGISTRY& reg, const std::string& name);
// The registry's medium kind (disk, dvd, floppy) for an attachment type.
std::string medium_kind(const std::string& attach_type);

}  // namespace vbox

#endif
