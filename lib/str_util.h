// String, duration, size and date formatting of the shared library.
//
// Small text functions: the locale-free whitespace test and the cut copy
// behind every fixed-size buffer, command-line splitting, substitution,
// durations and byte counts as text, local-time dates, and a list of
// distinct strings. Output goes into the caller's buffer (sizes as noted
// per function) except for the two date functions, which each return one
// static buffer that the next call overwrites: those two belong to one
// thread at a time. Everything else may be called from any thread.
#ifndef QUERN_LIB_STR_UTIL_H
#define QUERN_LIB_STR_UTIL_H

#include <cstddef>
#include <string>
#include <vector>

// The six ASCII whitespace characters, independent of the locale; `c` is a
// byte value 0-255 or EOF.
inline bool is_ascii_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Copies at most len - 1 of the first n bytes of `src` into `out` and
// terminates it (nothing when len <= 0). The cut copy behind every
// fixed-size buffer of the toolkit.
void copy_cut(char* out, int len, const char* src, size_t n);

// Copies from the front, NUL included; safe when dst lies before src in the
// same buffer (the way strcpy is not).
void strcpy_overlap(char* dst, const char* src);

// Splits `line` in place into words and stores pointers to them in `argv`,
// followed by a null pointer; returns the count. Whitespace separates words;
// a word that begins with a double or single quote runs to the next quote
// of the same kind (quotes excluded, no escapes). `argv` must have room for
// one more pointer than there can be words (strlen(line) / 2 + 2 always
// suffices).
int parse_command_line(char* line, char** argv);

// Copies `in` to `out` with every `what` replaced by `with`. Before each
// step the output position plus strlen(with) must stay below out_len - 1;
// otherwise `out` is terminated there and ERR_BUFFER_OVERFLOW is returned.
// An empty `what` matches nothing.
int string_substitute(const char* in, char* out, int out_len, const char* what, const char* with);

// Removes, in place, every `_("` and then every `")`: the marks that
// translatable texts carry.
void strip_translation(char* s);

// Appends a newline to the heap string `s` unless it ends in one, growing
// it with realloc; returns the (possibly moved) string. When realloc fails
// the string is returned unchanged.
char* lf_terminate(char* s);

// A duration in days as text, such as "1 yr 3 days 4 hr 5.50 min ".
// smallest_unit: 4 years, 3 days, 2 hours, 1 minutes, 0 seconds (the
// smallest printed with decimals), negative whole seconds. `out` needs 128
// bytes. ERR_NULL for a null `out`, a negative or non-finite duration, or
// one of more than 10^11 days.
int ndays_to_string(double days, int smallest_unit, char* out);

// "<h>h<mm>m<ss>s<hundredths>" such as "1h02m03s45"; `out` needs 32 bytes.
// Negative durations count as 0. Returns 0.
int secs_to_hmsf(double secs, char* out);

// A byte count with the unit chosen by `total` (or by `nbytes` when
// `total` is 0): "1.50/3.00 KB", "1.50 KB", "512 bytes". At most len - 1
// bytes.
void nbytes_to_string(double nbytes, double total, char* out, int len);

// "00:00:59", "01:00:00", "2 days 00:00:01" for whole seconds.
std::string timediff_format(double secs);

// Local time as "22-Dec-2026 12:30:00", or "---" for 0 (and for times the
// system cannot convert). One static buffer.
const char* time_to_string(double t);

// Local time as "2026-12-22 12:30:00.1234" (ten-thousandths, rounded). One
// static buffer of its own.
const char* precision_time_to_string(double t);

// Local time as "20261222123000"; `out` needs 32 bytes. 0, or ERR_NULL with
// `out` empty when the time cannot be converted.
int mysql_timestamp(double t, char* out);

// Appends `s` unless `v` already holds an equal string.
void push_unique(std::string s, std::vector<std::string>& v);

#endif
