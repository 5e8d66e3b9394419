// The shared-memory segment between the client and the application.
//
// The client creates one segment per task: eight one-slot mailboxes
// (MSG_CHANNEL) of 1,024 bytes, back to back, each carrying short XML
// messages in one direction only. The layout is a wire format shared with
// the client process; it is checked at compile time below.
//
// A mailbox is a single-slot handshake between one writer process and one
// reader process. The writer stores the text first and raises the present
// flag last (release order); the reader sees the flag, copies the text and
// clears the flag last (acquire order on the read of the flag, release on
// the clear). Within one process each channel has a single writer, so no
// lock is taken.
//
// Ownership: the client owns the segment and creates, resets and destroys
// it; the application only attaches it. APP_CLIENT_SHM holds the mapping
// but does not own it: destroying the wrapper leaves the mapping in place.
#ifndef QUERN_RUNTIME_APP_IPC_H
#define QUERN_RUNTIME_APP_IPC_H

#include <cstddef>

constexpr int MSG_CHANNEL_SIZE = 1024;
// Longest text a channel carries; the byte after it is the terminating NUL.
constexpr int MSG_CHANNEL_MAX_TEXT = MSG_CHANNEL_SIZE - 2;

struct MSG_CHANNEL {
    // 0 = empty, non-zero = holds an unread message. Only ever accessed
    // through atomic loads and stores (see app_ipc.cpp).
    unsigned char present;
    // NUL-terminated message text, at most MSG_CHANNEL_MAX_TEXT characters.
    char text[MSG_CHANNEL_SIZE - 1];

    // Takes the waiting message into buf (at least MSG_CHANNEL_SIZE - 1
    // bytes) and empties the channel. Returns false, leaving buf alone,
    // when the channel is empty. A text without NUL is read as its first
    // MSG_CHANNEL_MAX_TEXT bytes.
    bool get_msg(char* buf);
    // Puts msg (cut to MSG_CHANNEL_MAX_TEXT characters) into an empty
    // channel. Returns false and writes nothing while the previous message
    // is still unread.
    bool send_msg(const char* msg);
    // Puts msg into the channel whether or not the previous one was read.
    void send_msg_overwrite(const char* msg);
    // True while a message is waiting to be read.
    bool has_msg() const;
};

static_assert(sizeof(MSG_CHANNEL) == 1024, "MSG_CHANNEL is a 1,024-byte wire record");
static_assert(offsetof(MSG_CHANNEL, present) == 0, "flag byte comes first");
static_assert(offsetof(MSG_CHANNEL, text) == 1, "text follows the flag byte");

// The eight channels in their wire order. Directions are as the
// application uses them.
struct SHARED_SEGMENT {
    MSG_CHANNEL control_request;  // client -> app: suspend, resume, quit, abort, ...
    MSG_CHANNEL channel_1;        // not used by the application
    MSG_CHANNEL channel_2;        // not used by the application
    MSG_CHANNEL graphics_info;    // app -> client: web graphics URL, remote desktop address
    MSG_CHANNEL heartbeat;        // client -> app: heartbeat, working-set sizes, network
    MSG_CHANNEL app_status;       // app -> client: CPU times, fraction done, network bytes
    MSG_CHANNEL trickle_up;       // app -> client: new trickle-up / upload-request notices
    MSG_CHANNEL trickle_down;     // client -> app: trickle-down / upload-status notices
};

constexpr int SHARED_SEGMENT_SIZE = 8 * MSG_CHANNEL_SIZE;

static_assert(sizeof(SHARED_SEGMENT) == SHARED_SEGMENT_SIZE, "segment is 8,192 bytes");
static_assert(offsetof(SHARED_SEGMENT, control_request) == 0, "channel 0");
static_assert(offsetof(SHARED_SEGMENT, channel_1) == 1024, "channel 1");
static_assert(offsetof(SHARED_SEGMENT, channel_2) == 2048, "channel 2");
static_assert(offsetof(SHARED_SEGMENT, graphics_info) == 3072, "channel 3");
static_assert(offsetof(SHARED_SEGMENT, heartbeat) == 4096, "channel 4");
static_assert(offsetof(SHARED_SEGMENT, app_status) == 5120, "channel 5");
static_assert(offsetof(SHARED_SEGMENT, trickle_up) == 6144, "channel 6");
static_assert(offsetof(SHARED_SEGMENT, trickle_down) == 7168, "channel 7");

// The application's handle on the attached segment. `segment` points at
// the mapping (not owned) or is null until attached.
struct APP_CLIENT_SHM {
    SHARED_SEGMENT* segment;

    APP_CLIENT_SHM();
    // Empties every channel by zeroing all 8,192 bytes. Only the side that
    // owns the segment (the client) does this.
    void reset_msgs();
};

#endif
