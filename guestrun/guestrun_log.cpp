// The supervisor's log; see guestrun_log.h.

#include "guestrun/guestrun_log.h"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Copies `text` into buf, cut to fit; len > 0.
char* set_prefix_text(char* buf, int len, const char* text) {
    snprintf(buf, static_cast<size_t>(len), "%s", text);
    return buf;
}

// `format` with the prefix and a blank put before its first line, or before
// each of its lines. A '%' in the prefix is doubled so that it prints as
// itself.
std::string prefixed_format(const char* format, bool every_line) {
    char buf[GUESTRUN_MSG_PREFIX_LEN];
    std::string prefix;
    for (const char* p = guestrun_msg_prefix(buf, sizeof(buf)); *p; ++p) {
        if (*p == '%') prefix += '%';
        prefix += *p;
    }
    prefix += ' ';
    if (!every_line) return prefix + format;
    std::string out;
    for (const char* line = format; *line;) {
        const char* nl = strchr(line, '\n');
        size_t len = nl ? static_cast<size_t>(nl - line) + 1 : strlen(line);
        out += prefix;
        out.append(line, len);
        line += len;
    }
    return out;
}

// One stdio call for the whole message.
void write_log(const std::string& format, va_list ap) {
    vfprintf(stderr, format.c_str(), ap);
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

void log_msg(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_log(prefixed_format(format, /*every_line=*/false), ap);
    va_end(ap);
}

void log_lines(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_log(prefixed_format(format, /*every_line=*/true), ap);
    va_end(ap);
}

void log_block(const char* text) {
    char prefix[GUESTRUN_MSG_PREFIX_LEN];
    fprintf(stderr, "%s\n%s", guestrun_msg_prefix(prefix, sizeof(prefix)), text);
}

void log_bare(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}
