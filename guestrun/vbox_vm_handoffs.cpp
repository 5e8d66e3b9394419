// The VM record's hand-offs to and from the guest: the web graphics address
// behind a port forward, and the trigger files the guest drops into the
// shared directory (completion of the job, trickle-up messages).

#include <cstdio>

#include "guestrun/guestrun_log.h"
#include "guestrun/handoffs.h"
#include "guestrun/vbox_vm.h"
#include "lib/error_numbers.h"
#include "lib/path_beneath.h"
#include "lib/util.h"
#include "runtime/quern_api.h"

namespace {

// Seconds between the first sight of the completion trigger and the end of
// the job: time for the guest to finish writing its results.
const double COMPLETION_GRACE = 60;

}  // namespace

void VBOX_VM::set_web_graphics_url() {
    for (const PORT_FORWARD& pf : port_forwards) {
        if (pf.guest_port != pf_guest_port) continue;
        char url[256];
        snprintf(url, sizeof(url), "http://localhost:%d", pf.host_port);
        quern_web_graphics_url(url);
        return;
    }
}

bool VBOX_VM::remove_non_file_trigger(const std::string& name) {
    if (delete_beneath(SHARED_DIRECTORY, name) == 0) return true;
    return full_trigger_directories.insert(name).second;
}

void VBOX_VM::check_completion_trigger() {
    if (completion_detect_time == 0) {
        // Only a regular file ends the job: a link could point at any file
        // of the slot that always exists.
        BENEATH_KIND kind = kind_beneath(SHARED_DIRECTORY, completion_trigger_file);
        if (kind == BENEATH_KIND::FILE) {
            completion_detect_time = dtime();
        } else if (kind != BENEATH_KIND::NONE && remove_non_file_trigger(completion_trigger_file)) {
            char prefix[GUESTRUN_MSG_PREFIX_LEN];
            fprintf(stderr, "%s completion trigger file %s is not a regular file\n",
                    guestrun_msg_prefix(prefix, sizeof(prefix)), completion_trigger_file.c_str());
        }
        return;
    }
    if (dtime() <= completion_detect_time + COMPLETION_GRACE) return;
    // The trigger file itself stays: it may be one of the job's results.
    cleanup();
    dump_hypervisor_logs(true);
    quern_finish(0);
}

void VBOX_VM::check_trickle_triggers() {
    char prefix[GUESTRUN_MSG_PREFIX_LEN];
    for (const std::string& name : trickle_trigger_files) {
        // Names are resolved beneath the shared directory, never through a
        // link: what the guest left there cannot reach a host file.
        BENEATH_KIND kind = kind_beneath(SHARED_DIRECTORY, name);
        if (kind == BENEATH_KIND::NONE) continue;
        if (kind != BENEATH_KIND::FILE) {
            // A link, FIFO or directory is no message; it is reported and
            // removed, never followed or read.
            if (remove_non_file_trigger(name)) {
                fprintf(stderr, "%s can't read trickle trigger file %s\n", guestrun_msg_prefix(prefix, sizeof(prefix)),
                        name.c_str());
            }
            continue;
        }
        std::string text;
        if (read_guest_file(SHARED_DIRECTORY, name, text, MAX_TRIGGER_FILE_SIZE)) {
            fprintf(stderr, "%s can't read trickle trigger file %s\n", guestrun_msg_prefix(prefix, sizeof(prefix)),
                    name.c_str());
        } else {
            int rc = quern_send_trickle_up(name.c_str(), text.c_str());
            // The client has not taken the last message yet: this trigger
            // and every later one stay for a later check, so that the
            // messages go out in the job file's order, each once.
            if (rc == ERR_RETRY) return;
            if (rc == 0) {
                fprintf(stderr, "%s sent trickle-up of variety %s\n", guestrun_msg_prefix(prefix, sizeof(prefix)),
                        name.c_str());
            } else {
                fprintf(stderr, "%s quern_send_trickle_up() failed: %s\n", guestrun_msg_prefix(prefix, sizeof(prefix)),
                        quernerror(rc));
            }
        }
        // Deleted in every other case: a message that cannot be sent for
        // good is lost rather than retried forever.
        delete_beneath(SHARED_DIRECTORY, name);
    }
}
