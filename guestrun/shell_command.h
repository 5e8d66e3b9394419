// shell_command: builds a command line for /bin/sh from a fixed template and
// values that come from outside (job and task descriptions, file names,
// VirtualBox's own output), so that each value reaches the program as the
// literal text it is and can never change what the command does.
//
// Each "{}" in the template is replaced by the next value:
//   - between the template's double quotes, a backslash goes before each of
//     $ ` " and \ (the characters the shell still interprets there);
//   - outside double quotes, a plain word (letters, digits and ._-:+=,@%/) is
//     passed as it stands; anything else, the empty text included, is
//     single-quoted.
// Ordinary names and numbers therefore come out byte for byte as the
// template reads. Pure functions; any thread.

#ifndef GUESTRUN_SHELL_COMMAND_H
#define GUESTRUN_SHELL_COMMAND_H

#include <initializer_list>
#include <string>

// The template's double quotes are taken as written: the template itself is
// trusted text and holds no escaped quotes. A "{}" without a value left
// expands to nothing; values without a "{}" are dropped.
std::string shell_command(const char* format, std::initializer_list<std::string> values);

// The two escapes on their own, for the rare line built piecewise.
std::string shell_escape_in_double_quotes(const std::string& value);
std::string shell_escape_word(const std::string& value);

#endif
