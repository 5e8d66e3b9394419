// Mailbox operations on the shared segment.
//
// The flag byte lives in memory shared with another process, so it is
// accessed with the compiler's atomic builtins on the plain byte: the text
// is written before the flag is raised (release) and read after the flag
// is seen (acquire); clearing the flag is a release so that our read of
// the text cannot move past it.
#include "runtime/app_ipc.h"

#include <cstring>

namespace {

bool flag_is_set(const unsigned char* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

void set_flag(unsigned char* flag, unsigned char value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

// Copies at most MSG_CHANNEL_MAX_TEXT characters of src into the channel's
// text area and terminates it.
void store_text(char* text, const char* src) {
    size_t n = strnlen(src, MSG_CHANNEL_MAX_TEXT);
    memcpy(text, src, n);
    text[n] = 0;
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* buf) {
    if (!flag_is_set(&present)) return false;
    // A peer may leave the text unterminated; never read past the channel.
    size_t n = strnlen(text, MSG_CHANNEL_MAX_TEXT);
    memcpy(buf, text, n);
    buf[n] = 0;
    set_flag(&present, 0);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (flag_is_set(&present)) return false;
    store_text(text, msg);
    set_flag(&present, 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    store_text(text, msg);
    set_flag(&present, 1);
}

bool MSG_CHANNEL::has_msg() const {
    return flag_is_set(&present);
}

APP_CLIENT_SHM::APP_CLIENT_SHM() : segment(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() {
    if (segment) memset(static_cast<void*>(segment), 0, sizeof(SHARED_SEGMENT));
}
