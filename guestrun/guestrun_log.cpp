// The supervisor's log prefix; see guestrun_log.h.

#include "guestrun/guestrun_log.h"

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Copies `text` into buf, cut to fit; len > 0.
char* set_prefix_text(char* buf, int len, const char* text) {
    snprintf(buf, static_cast<size_t>(len), "%s", text);
    return buf;
}

}  // namespace

char* guestrun_msg_prefix(char* buf, int len) {
    if (buf == nullptr || len <= 0) return buf;
    time_t now = time(nullptr);
    struct tm tm_buf;
    // localtime_r: the timer thread of the runtime may log at the same time.
    if (localtime_r(&now, &tm_buf) == nullptr) {
        return set_prefix_text(buf, len, "localtime() failed");
    }
    char time_text[255];
    if (strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &tm_buf) == 0) {
        return set_prefix_text(buf, len, "strftime() failed");
    }
    int n = snprintf(buf, static_cast<size_t>(len), "%s (%d):", time_text, static_cast<int>(getpid()));
    if (n < 0) {
        return set_prefix_text(buf, len, "sprintf() failed");
    }
    buf[len - 1] = '\0';
    return buf;
}

bool is_quern_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    if (aid.major_version != major) return aid.major_version > major;
    if (aid.minor_version != minor) return aid.minor_version > minor;
    return aid.release > release;
}
