// Hand-offs between the client, the guest and the host user: the floppy
// contents, the remote-desktop file and address, the web graphics address
// behind a port forward, the client's CPU and bandwidth limits, the trigger
// files the guest drops into the shared directory (completion of the job,
// trickle-up messages) and the periodic trickle-up. They belong to the
// supervisor: each reads the VM record and acts through its operations, and
// VM control knows nothing of them.
//
// Trigger files live in the slot's directory "shared", which the guest sees
// as its shared folder.
//
// Main thread only.

#ifndef GUESTRUN_HANDOFFS_H
#define GUESTRUN_HANDOFFS_H

#include <optional>
#include <set>
#include <string>

#include "guestrun/task_ending_value.h"
#include "guestrun/vbox_vm.h"
#include "runtime/app_init_data.h"

const char* const REMOTE_DESKTOP_FILENAME = "vbox_remote_desktop.xml";

// The shared directory as seen from the slot directory.
const char* const SHARED_DIRECTORY = "shared";

// What the hand-offs remember from one call to the next, for the life of the
// process; the supervisor owns it (SUPERVISOR::handoffs).
struct HANDOFF_STATE {
    // Monotonic time (dtime_monotonic seconds) at which the completion
    // trigger file was first seen, so that a step of the wall clock neither
    // cuts nor stretches the grace after it; 0 until then.
    double completion_detect_time = 0;
    // Elapsed time (seconds) of the last periodic trickle-up; 0 at start.
    double last_trickle_report_time = 0;
    // Trigger names at which a directory that is not empty was reported;
    // it is the guest's and stays, reported only once.
    std::set<std::string> full_trigger_directories;
};

// Largest trickle trigger file that is sent, bytes.
const size_t MAX_TRIGGER_FILE_SIZE = 16 * 1024 * 1024;

// Reads the file `name` beneath the folder `dir` that the guest writes. The
// guest controls that folder, so only a regular file of at most `max_len`
// bytes is read, never through a symbolic link in any component of the
// name (which could lead to any host file) and never blocking (a FIFO would
// stall the supervisor). 0, or ERR_FOPEN / ERR_FREAD.
int read_guest_file(const char* dir, const std::string& name, std::string& text, size_t max_len);

// The text handed to the guest's floppy: key=value lines of the task's
// identity with enable_cern_dataformat, else the whole of "init_data.xml"
// (empty, logged, when it cannot be read).
std::string floppy_contents(const APP_INIT_DATA& aid, const VBOX_VM& vm);

// Writes floppy_contents() to the floppy channel when enable_floppyio.
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);

// Announces "http://localhost:<host port>" to the client for the first port
// forward whose guest port is pf_guest_port; nothing when none is.
void set_web_graphics_url(VBOX_VM& vm);

// With a remote-desktop port, unless VBox.log says the server is not
// available (VBOX_VM::remote_desktop_unavailable): replaces
// "vbox_remote_desktop.xml" durably and announces "localhost:<port>" to the
// client, also when the file could not be written. `aid` is not used.
void set_remote_desktop_info(APP_INIT_DATA& aid, VBOX_VM& vm);

// The CPU cap in percent for the client's cpu_usage_limit: 0 (and a value
// that is not a number) means 100, below 1 gives 1, above 100 gives 100,
// otherwise truncated.
int cpu_usage_percent(double cpu_usage_limit);

// The bandwidth cap in KiB/s for the client's byte-rate limits: the smaller
// of those that are set (not 0); 0 when neither is.
int network_usage_kilobytes(double max_bytes_sec_down, double max_bytes_sec_up);

// Applies the client's CPU and bandwidth preferences to the VM.
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

// Notes the first sight of the completion trigger file (a regular file
// beneath the shared directory; anything else there is reported and
// removed). More than 60 s after that first sight (time for the guest to
// finish writing its results) the job is done: the ending is returned (a
// finish 0 that removes the VM and dumps its logs) for the supervisor to
// carry out. The trigger file stays, it may be one of the job's results.
std::optional<TASK_ENDING> check_completion_trigger(HANDOFF_STATE& state, VBOX_VM& vm);

// Sends each trickle trigger file found beneath the shared directory as a
// trickle-up of its own name, in the job file's order, and deletes it.
// While the client has not taken the last message, or the message file
// cannot be written (logged), that trigger and every later one wait for the
// next call. A file that cannot be read is logged and deleted; a trigger
// that is no regular file is reported and removed, never read (a directory
// that is not empty stays, reported once).
void check_trickle_triggers(HANDOFF_STATE& state, VBOX_VM& vm);

// Sends the periodic trickle-up ("cpu_time", carrying the elapsed time
// `elapsed`) once `period` seconds of elapsed time have passed since the
// last one. While the client has not taken the last message it is tried
// again at the next call, with nothing logged and the due time unchanged.
void check_trickle_period(HANDOFF_STATE& state, double elapsed, double period);

#endif
