// The runtime's own process-wide state. runtime_state.cpp holds the one
// definition of every global that quern_api.h declares; this header adds
// the flags, texts and locks that the timer thread (quern_timer.cpp)
// shares with the application's calls (trickle.cpp, reports.cpp), and the
// two helpers with which both build channel messages.
// Not for applications: they use quern_api.h, which declares the globals
// they may read; this header is private to runtime/ and is not to be
// installed with the runtime.
//
// Ownership and threads:
// - The globals of quern_api.h: options, standalone, app_client_shm (owned,
//   never released) and file_lock are set by the start-up on the worker
//   thread before the timer thread exists, and only read after it; `aid` is
//   also rewritten by a reread on the worker thread. The ones quern_api.h
//   marks "shared" are atomics or whole words that both threads touch.
// - have_new_trickle_up, have_new_upload_file: set by the worker thread
//   when it leaves a message or a request in the slot; cleared by the timer
//   thread once its notice went out.
// - trickle_up_announced: written by the worker thread only.
// - have_trickle_down: set by the timer thread on the client's notice,
//   cleared by the worker thread when the slot holds no trickle-down.
// - handle_trickle_downs: set by the worker thread, read by the timer
//   thread.
// - upload_file_status: owned by the runtime; appended by the timer thread,
//   searched by the worker thread, both under upload_mutex.
#ifndef QUERN_RUNTIME_RUNTIME_STATE_H
#define QUERN_RUNTIME_RUNTIME_STATE_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/quern_api.h"

// In a namespace of their own: the runtime is a static library linked into
// applications, whose own globals must not meet these names.
namespace quern_runtime_state {

extern std::atomic<bool> have_new_trickle_up;
// This process has announced a "trickle_up.xml" (its own or a leftover).
extern std::atomic<bool> trickle_up_announced;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> handle_trickle_downs;

// Upload results: appended by the timer thread, searched by the worker.
extern std::mutex upload_mutex;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// Checkpoints and critical sections. ready_to_checkpoint: set by the timer
// thread when the countdown runs out, cleared by the worker thread.
extern std::atomic<bool> ready_to_checkpoint;
// Nesting depth of critical sections; written by the worker thread only.
extern std::atomic<int> in_critical_section;
// A suspend that came inside a critical section: set by the timer thread,
// taken by the worker thread when the outermost section ends.
extern std::atomic<bool> suspend_request;
// Serializes the timer thread's handling of a control message with the
// deferred suspend at the end of a critical section.
extern pthread_mutex_t mutex;

// Network: figures and requests stored by the worker thread, sent by the
// timer thread; waiting_for_network is cleared by the timer thread when the
// client says the network is back.
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<bool> want_network;
extern std::atomic<bool> waiting_for_network;

// Stored by the worker thread, called once a second by the timer thread.
extern std::atomic<void (*)()> timer_callback;

// Announcements: the worker thread stores text and pending flag, the timer
// thread sends and clears; both under announce_mutex.
constexpr int ANNOUNCE_SIZE = 256;
extern std::mutex announce_mutex;
extern char web_graphics_url[ANNOUNCE_SIZE];
extern char remote_desktop_addr[ANNOUNCE_SIZE];
extern bool send_web_graphics_url;
extern bool send_remote_desktop_addr;

// Appends `item` to the message in `msg` (MSG_CHANNEL_SIZE bytes) only if
// the channel can carry all of it. Any thread, on its own message.
void append_item(char* msg, const char* item);
void append_format(char* msg, const char* fmt, double value);

}  // namespace quern_runtime_state

#endif
