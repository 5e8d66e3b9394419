// What the application's log says about one run.
//
// The runtime sends the application's standard error to stderr.txt in the
// slot. guestrun writes its own lines there, the output of VirtualBox
// commands that failed, the guest's log lines and, when a run fails, copies
// of VirtualBox's logs. digest_app_log keeps of the part one run wrote what
// a person needs first: the value logged for quern_finish, and the last
// lines that report an error, a warning or a note. The copies of
// VirtualBox's service log and of the command trace are skipped: they
// repeat failures that were expected, such as the lookup of a VM not yet
// registered, out of their context.
//
// Pure functions apart from the two file readers; any thread.
#ifndef QUERN_STANDINS_CLIENT_APP_LOG_H
#define QUERN_STANDINS_CLIENT_APP_LOG_H

#include <cstddef>
#include <string>
#include <vector>

enum LOG_LINE_KIND { LOG_PLAIN, LOG_ERROR, LOG_WARNING, LOG_NOTE };

// The kind of one log line, from its text without the log prefix: the kind
// it opens with ("NOTE:", "WARNING:", "ERROR:"), else an error when it says
// "error", "failed", "refused", "can't" and the like, names a VirtualBox VERR_ status
// or a guest script problem, a warning when it says "warning", a note when
// it holds "note:".
LOG_LINE_KIND classify_log_line(const std::string& text);

// Length of the log prefix at the start of `line`, the blank after it
// included: guestrun's "2026-12-24 10:11:52 (8143): " or the runtime's
// "10:11:57 (8143): ". 0 when the line has none.
size_t log_prefix_length(const std::string& line);

// A VBoxManage command that failed for good, as guestrun logs it: "Error in
// ITEM for VM: CODE", then "Command:" with the command line, then "Output:"
// with what the tool answered.
struct FAILED_COMMAND {
    bool found = false;
    long long code = 0;        // the runner's code, as logged
    std::string command;       // without "VBoxManage -q "
    std::string telling_line;  // the line of the output that says why; "" when none does
};

// How much a line of the log tells about why a run ended; the summary
// keeps the most telling ones.
enum LOG_LINE_RANK {
    RANK_NOISE,    // warnings that every run has, clean ones too
    RANK_WARNING,  // other warnings
    RANK_ERROR,    // other errors
    RANK_CAUSE,    // what the tool answered a failed command, VirtualBox's VERR_ names, guest script
                   // problems, guestrun's notes
};

struct APP_LOG_DIGEST {
    bool has_finish_value = false;
    long long finish_value = 0;      // as logged: "called quern_finish(N)"
    std::vector<std::string> lines;  // in log order, without prefix or indentation
    FAILED_COMMAND failed_command;   // the last one of the run
};

// Digests `text`, one run's part of the log, keeping `max_lines` distinct
// error, warning and note lines: the most telling (LOG_LINE_RANK), and of
// those that tell as much the last, each where it last occurred. A note's
// indented continuation lines belong to it.
APP_LOG_DIGEST digest_app_log(const std::string& text, size_t max_lines);

// Size of the file at `path` in bytes; 0 when it is missing.
long long file_size(const std::string& path);

// The file at `path` from byte `from` on, at most its last `max_bytes`. A
// file now shorter than `from` was started anew (rotated) and is read from
// its beginning. Empty when the file is missing.
std::string read_log_since(const std::string& path, long long from, size_t max_bytes);

#endif
