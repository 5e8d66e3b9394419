// MIOFILE: stream over an MFILE, a stdio file or caller memory.
#include "lib/miofile.h"

#include <stdarg.h>
#include <string.h>

#include "lib/mfile.h"

MIOFILE::MIOFILE() : mfile(nullptr), write_buf(nullptr), write_len(0), read_pos(nullptr), file(nullptr) {}

void MIOFILE::init_buf_write(char* area, int size) {
    write_buf = area;
    write_len = size;
    if (area && size > 0) area[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    if (mfile) {
        n = mfile->vprintf(format, ap);
    } else if (file) {
        n = vfprintf(file, format, ap);
    } else if (write_buf && write_len > 0) {
        // Searching for the NUL on each call makes successive prints append. With a 10-byte area
        // holding "abc", `cur` is 3 and `room` 7: printing 8 characters stores 6 and the NUL, yet
        // returns 8.
        size_t cur = strnlen(write_buf, static_cast<size_t>(write_len));
        size_t room = static_cast<size_t>(write_len) - cur;
        if (room == 0) {
            // The area was full without its NUL; keep it a valid string.
            write_buf[write_len - 1] = 0;
            n = 0;
        } else {
            n = vsnprintf(write_buf + cur, room, format, ap);
        }
    } else {
        n = -1;
    }
    va_end(ap);
    return n;
}

char* MIOFILE::fgets(char* buf, int size) {
    if (file) return ::fgets(buf, size, file);
    // Rejecting sizes below 1 keeps `size - 1` from going negative and turning into a huge
    // unsigned limit below.
    if (!read_pos || size <= 0) return nullptr;
    const char* nl = strchr(read_pos, '\n');
    // `read_pos` stays put here, so read_char can still deliver the unterminated tail.
    if (!nl) return nullptr;
    size_t line = static_cast<size_t>(nl - read_pos) + 1;
    // With `size` 4, "abcdef\n" gives `line` 7 and `n` 3, so `buf` receives "abc".
    size_t n = line < static_cast<size_t>(size - 1) ? line : size - 1;
    memcpy(buf, read_pos, n);
    buf[n] = 0;
    read_pos = nl + 1;
    return buf;
}
