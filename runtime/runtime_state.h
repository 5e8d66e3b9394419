// The runtime's own process-wide state. runtime_state.cpp holds the one
// definition of every global that quern_api.h declares; this header adds
// the trickle and upload flags that the timer thread (quern_timer.cpp)
// shares with the application's trickle and upload calls (trickle.cpp).
// Not for applications: they use quern_api.h, which declares the globals
// they may read; this header is private to runtime/ and is not installed.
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

}  // namespace quern_runtime_state

#endif
