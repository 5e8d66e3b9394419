// The supervisor's log: its prefix, and the one way guestrun writes to its
// log (standard error, the slot's stderr.txt).
//
// Every message begins with guestrun_msg_prefix() followed by a blank:
//     2026-12-22 12:34:56 (4242): message
// log_msg() writes such a message; log_lines() one of several lines, each
// with the prefix; log_block() the prefix alone on its line before a block
// of indented text; log_bare() the few texts that go out without a prefix
// (log dumps, the port-forward reader's complaints). Each writes its message
// with one stdio call, so that it is not cut by what the runtime's timer
// thread writes meanwhile; nothing is truncated. The runtime library uses
// its own, shorter prefix.
//
// Any thread may call these.

#ifndef GUESTRUN_GUESTRUN_LOG_H
#define GUESTRUN_GUESTRUN_LOG_H

// Size of the buffer callers pass to guestrun_msg_prefix.
const int GUESTRUN_MSG_PREFIX_LEN = 256;

// Writes "YYYY-MM-DD HH:MM:SS (pid):" (local time) into `buf`, at most `len`
// bytes, always terminated; returns `buf`. On failure `buf` holds the name of
// the call that failed ("localtime() failed", "strftime() failed",
// "sprintf() failed").
char* guestrun_msg_prefix(char* buf, int len);

// The prefix, a blank, then `format` filled in; the format ends with the
// message's line break.
void log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The prefix and a blank before every line of `format`, then the values
// filled in (a line break inside a value starts no new prefixed line).
void log_lines(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The prefix alone on its line, then `text` as it stands.
void log_block(const char* text);

// `format` filled in, without a prefix.
void log_bare(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
