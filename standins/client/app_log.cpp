// Reading one run's part of stderr.txt.
#include "standins/client/app_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/parse.h"
#include "standins/client/exit_status.h"

namespace {

// The headings guestrun writes before its copies of VirtualBox's logs.
const char* const SYSTEM_LOG_HEADING = "    Hypervisor System Log:";
const char* const VM_LOG_HEADING = "    VM Execution Log:";
const char* const TRACE_LOG_HEADING = "    VM Trace Log:";

// Longest line shown; the log has it whole.
constexpr size_t MAX_LINE_CHARS = 240;

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// `word` in `text` (both lower case) not glued to a letter before it.
bool has_word(const std::string& text, const char* word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        if (at == 0 || !isalpha(static_cast<unsigned char>(text[at - 1]))) return true;
    }
    return false;
}

// "dd" at `p` for each 'd' of `shape`, the other characters as given.
bool matches_shape(const std::string& line, size_t p, const char* shape) {
    for (; *shape; shape++, p++) {
        if (p >= line.size()) return false;
        if (*shape == 'd' ? !isdigit(static_cast<unsigned char>(line[p])) : line[p] != *shape) return false;
    }
    return true;
}

// " (PID): " after a time stamp ending at `p`; the length up to and with
// the blank, 0 when it does not follow.
size_t pid_part_length(const std::string& line, size_t p) {
    if (!matches_shape(line, p, " (d")) return 0;
    size_t q = p + 2;
    while (q < line.size() && isdigit(static_cast<unsigned char>(line[q]))) q++;
    if (!matches_shape(line, q, "):")) return 0;
    q += 2;
    if (q < line.size() && line[q] == ' ') q++;
    return q;
}

enum SECTION { IN_LOG, IN_COPY_SKIPPED, IN_VM_LOG_COPY };

// guestrun's record of a failed command.
const char* const FAILED_COMMAND_MARK = "Error in ";
const char* const FAILED_COMMAND_CODE = " for VM: ";
const char* const COMMAND_HEADING = "Command:";
const char* const OUTPUT_HEADING = "Output:";
const char* const RUNNER_PREFIX = "VBoxManage -q ";
const char* const DETAILS_MARK = "VBoxManage: error: Details:";

// Warnings guestrun writes in every run, clean ones too: they never tell
// why one ended.
const char* const NOISE_LINES[] = {
    "WARNING: Stale VirtualBox VM Log used.",
    "WARNING: Stale VirtualBox VM Log Not Found.",
};

// Where the digest is in guestrun's record of a failed command.
enum COMMAND_PART { NO_COMMAND, BEFORE_COMMAND_LINE, AT_COMMAND_LINE, BEFORE_OUTPUT, IN_OUTPUT };

bool is_noise(const std::string& line) {
    for (const char* n : NOISE_LINES) {
        if (line == n) return true;
    }
    return false;
}

LOG_LINE_RANK rank_of(const std::string& line, LOG_LINE_KIND kind, bool telling) {
    if (telling || kind == LOG_NOTE || line.find("VERR_") != std::string::npos ||
        line.find("GuestScript:") != std::string::npos) {
        return RANK_CAUSE;
    }
    if (is_noise(line)) return RANK_NOISE;
    return kind == LOG_WARNING ? RANK_WARNING : RANK_ERROR;
}

// The line of a failed command's output that says why it failed: the
// tool's own error line, else the first error of any kind, else the
// shell's "not found".
bool is_telling(const std::string& line) {
    if (line.compare(0, strlen(DETAILS_MARK), DETAILS_MARK) == 0) return false;
    return classify_log_line(line) == LOG_ERROR || line.find("not found") != std::string::npos;
}

struct KEPT_LINE {
    std::string text;
    LOG_LINE_RANK rank;
};

}  // namespace

LOG_LINE_KIND classify_log_line(const std::string& text) {
    std::string t = lower(text);
    // A line that opens with its kind is of that kind, whatever it says.
    size_t start = t.find_first_not_of(" \t");
    if (start != std::string::npos) {
        if (t.compare(start, 5, "note:") == 0) return LOG_NOTE;
        if (t.compare(start, 8, "warning:") == 0) return LOG_WARNING;
        if (t.compare(start, 6, "error:") == 0) return LOG_ERROR;
    }
    if (has_word(t, "error") || has_word(t, "failed") || has_word(t, "failure") || has_word(t, "refused") ||
        has_word(t, "can't") || has_word(t, "cannot") || has_word(t, "couldn't") || has_word(t, "could not") ||
        text.find("VERR_") != std::string::npos || text.find("GuestScript:") != std::string::npos) {
        return LOG_ERROR;
    }
    if (has_word(t, "warning")) return LOG_WARNING;
    if (has_word(t, "note:")) return LOG_NOTE;
    return LOG_PLAIN;
}

size_t log_prefix_length(const std::string& line) {
    if (matches_shape(line, 0, "dddd-dd-dd dd:dd:dd")) return pid_part_length(line, 19);
    if (matches_shape(line, 0, "dd:dd:dd")) return pid_part_length(line, 8);
    return 0;
}

APP_LOG_DIGEST digest_app_log(const std::string& text, size_t max_lines) {
    APP_LOG_DIGEST digest;
    digest.has_finish_value = finish_value_in_log(text, digest.finish_value);

    std::vector<KEPT_LINE> kept;  // in order of their last occurrence
    auto keep = [&kept](std::string line, LOG_LINE_RANK rank) {
        strip_whitespace(line);
        if (line.size() > MAX_LINE_CHARS) line = line.substr(0, MAX_LINE_CHARS - 3) + "...";
        for (size_t i = 0; i < kept.size(); i++) {
            if (kept[i].text == line) {
                rank = std::max(rank, kept[i].rank);
                kept.erase(kept.begin() + static_cast<long>(i));
            }
        }
        kept.push_back({line, rank});
    };

    SECTION section = IN_LOG;
    COMMAND_PART part = NO_COMMAND;
    FAILED_COMMAND command;
    bool in_note = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t prefix = log_prefix_length(line);
        std::string body = line.substr(prefix);
        if (line == SYSTEM_LOG_HEADING || line == TRACE_LOG_HEADING) {
            section = IN_COPY_SKIPPED;
            part = NO_COMMAND;
            continue;
        }
        if (line == VM_LOG_HEADING) {
            section = IN_VM_LOG_COPY;
            part = NO_COMMAND;
            continue;
        }
        // The trace copy is a run of records that open with a bare prefix;
        // the first line of the log proper after it ends the copy.
        if (section == IN_COPY_SKIPPED) {
            if (prefix == 0 || body.empty()) continue;
            section = IN_LOG;
        }
        if (prefix) part = NO_COMMAND;
        bool telling = false;
        if (section == IN_LOG && prefix == 0 && part != NO_COMMAND) {
            if (part == BEFORE_COMMAND_LINE && line == COMMAND_HEADING) {
                part = AT_COMMAND_LINE;
                continue;
            }
            if (part == AT_COMMAND_LINE) {
                command.command = line.compare(0, strlen(RUNNER_PREFIX), RUNNER_PREFIX) == 0
                                      ? line.substr(strlen(RUNNER_PREFIX))
                                      : line;
                strip_whitespace(command.command);
                digest.failed_command = command;
                part = BEFORE_OUTPUT;
                continue;
            }
            if (part == BEFORE_OUTPUT && line == OUTPUT_HEADING) {
                part = IN_OUTPUT;
                continue;
            }
            if (part == IN_OUTPUT && command.telling_line.empty() && is_telling(line)) {
                command.telling_line = line;
                strip_whitespace(command.telling_line);
                digest.failed_command = command;
                telling = true;
            }
        }
        if (in_note && prefix == 0 && !line.empty() && isspace(static_cast<unsigned char>(line[0]))) {
            keep(line, RANK_CAUSE);
            continue;
        }
        in_note = false;
        LOG_LINE_KIND kind = telling ? LOG_ERROR : classify_log_line(body);
        if (kind == LOG_PLAIN) continue;
        keep(body, rank_of(body, kind, telling));
        in_note = kind == LOG_NOTE;
        size_t mark = body.find(FAILED_COMMAND_CODE);
        if (prefix && body.compare(0, strlen(FAILED_COMMAND_MARK), FAILED_COMMAND_MARK) == 0 &&
            mark != std::string::npos) {
            command = FAILED_COMMAND();
            command.found = true;
            command.code = strtoll(body.c_str() + mark + strlen(FAILED_COMMAND_CODE), nullptr, 10);
            digest.failed_command = command;
            part = BEFORE_COMMAND_LINE;
        }
    }
    // The most telling lines, the later of two that tell as much; shown in
    // the order of the log.
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&kept](size_t a, size_t b) {
        if (kept[a].rank != kept[b].rank) return kept[a].rank > kept[b].rank;
        return a > b;
    });
    if (order.size() > max_lines) order.resize(max_lines);
    std::sort(order.begin(), order.end());
    for (size_t i : order) digest.lines.push_back(kept[i].text);
    return digest;
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string read_log_since(const std::string& path, long long from, size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    long long size = file_size(path);
    if (size < from) from = 0;
    if (size - from > static_cast<long long>(max_bytes)) from = size - static_cast<long long>(max_bytes);
    in.seekg(from);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
