// The application's trickle and upload calls: a trickle-up message left in
// the slot, the name of a trickle-down file, an upload request and its
// result. Worker (main) thread only. They leave files in the slot and raise
// the flags in runtime_state.h; the timer thread sends the notices and
// collects the client's upload results.
#include <cstdio>
#include <mutex>
#include <string>

#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/soft_link.h"
#include "runtime/quern_api.h"
#include "runtime/runtime_state.h"
#include "runtime/slot_files.h"

using namespace quern_runtime_state;

int quern_send_trickle_up(const char* variety, const char* text) {
    // The slot holds one message, which the client takes after the notice:
    // replacing one it has not taken yet would lose it.
    if (quern_file_or_symlink_exists(TRICKLE_UP_FILENAME)) {
        // One this process never announced was left by an earlier run that
        // ended before its notice went out: announce it, once, so that the
        // client takes it and the slot frees up.
        if (!trickle_up_announced.exchange(true)) have_new_trickle_up = true;
        return ERR_RETRY;
    }
    std::string message = std::string("<variety>") + (variety ? variety : "") + "</variety>\n";
    if (text) message += text;
    int rc = write_file_durably(TRICKLE_UP_FILENAME, message);
    // Only the folder's sync failed when the message is in place: it is
    // whole, and announced like any other. Left unannounced, it would hold
    // the slot against every later message for the rest of the run.
    if (rc == ERR_FSYNC && quern_file_or_symlink_exists(TRICKLE_UP_FILENAME)) rc = 0;
    if (rc) return rc == ERR_FOPEN ? ERR_FOPEN : ERR_WRITE;
    trickle_up_announced = true;
    have_new_trickle_up = true;
    return 0;
}

bool quern_receive_trickle_down(char* buf, int len) {
    handle_trickle_downs = true;
    if (!have_trickle_down) return false;
    DirScanner dir(".");
    std::string name;
    while (dir.scan(name)) {
        if (name.find(TRICKLE_DOWN_MARK) == std::string::npos) continue;
        if (len > 0) snprintf(buf, static_cast<size_t>(len), "%s", name.c_str());
        return true;
    }
    have_trickle_down = false;
    return false;
}

int quern_upload_file(const std::string& name) {
    char path[1024];
    int rc = quern_resolve_filename(name.c_str(), path, sizeof(path));
    if (rc) return rc;
    std::string request = UPLOAD_REQUEST_PREFIX + name;
    // The request is an empty file whose appearance is the message, made in
    // one step. Not through write_file_durably: its temporary file would
    // carry the request prefix the client scans the slot for.
    FILE* f = quern_fopen(request.c_str(), "w");
    if (!f) return ERR_FOPEN;
    fclose(f);
    have_new_upload_file = true;
    handle_trickle_downs = true;
    return 0;
}

int quern_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> lock(upload_mutex);
    for (const UPLOAD_FILE_STATUS& s : upload_file_status) {
        if (s.name == name) return s.status;
    }
    return ERR_NOT_FOUND;
}
