// The supervisor's log prefix and the client-version test.
//
// Every line the supervisor writes to standard error (the slot's stderr.txt)
// begins with guestrun_msg_prefix() followed by a blank:
//     2026-12-22 12:34:56 (4242): message
// The runtime library uses its own, shorter prefix. Any thread may call these.

#ifndef GUESTRUN_GUESTRUN_LOG_H
#define GUESTRUN_GUESTRUN_LOG_H

#include "runtime/app_init_data.h"

// Size of the buffer callers pass to guestrun_msg_prefix.
const int GUESTRUN_MSG_PREFIX_LEN = 256;

// Writes "YYYY-MM-DD HH:MM:SS (pid):" (local time) into `buf`, at most `len`
// bytes, always terminated; returns `buf`. On failure `buf` holds the name of
// the call that failed ("localtime() failed", "strftime() failed",
// "sprintf() failed").
char* guestrun_msg_prefix(char* buf, int len);

// True if the client version in `aid` is strictly greater than
// major.minor.release.
bool is_quern_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

#endif
