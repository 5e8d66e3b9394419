// What the subcommand files share: the checks of their words, and the
// answers more than one of them gives. Internal to the subcommands; main()
// sees only commands.h and invocation.h.
#ifndef STANDINS_VBOXMANAGE_COMMAND_UTIL_H
#define STANDINS_VBOXMANAGE_COMMAND_UTIL_H

#include <initializer_list>
#include <string>
#include <vector>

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
// At least `n` words after the subcommand; else a usage error.
bool need_args(INVOCATION& c, size_t n);
// A word the subcommand's parser did not take: a usage error that names
// it. An option the usage text shows lacks its value (`has_value` false) or
// has one of the wrong form; any other word starting with '-' is an unknown
// option; anything else an invalid parameter.
bool bad_word(INVOCATION& c, const std::string& word, bool has_value);

// report_syntax() and report_error() for the steps of a command that answer
// false when they fail.
bool refuse(INVOCATION& c, const std::string& message);
bool fail(INVOCATION& c, unsigned code, const std::string& message, const char* component = "SessionMachine",
          const char* iface = "IMachine");

// ---- usage texts ------------------------------------------------------------

// A usage text laid out as VBoxManage prints it: "VBoxManage NAME" in a
// column of 28, the first line beside it, the others below it.
std::string syntax_text(const char* command, const std::vector<std::string>& lines);

// ---- shared answers ---------------------------------------------------------

void not_found_machine(INVOCATION& c, const std::string& key);

// ---- registry and media -----------------------------------------------------

// Drops registrations whose settings file is gone, so that a new machine
// of the same name is found first.
void forget_inaccessible(REGISTRY& reg, const std::string& name);
// The registry's medium kind (disk, dvd, floppy) for an attachment type.
std::string medium_kind(const std::string& attach_type);

}  // namespace vbox

#endif
