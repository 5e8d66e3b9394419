// Reading one run's part of stderr.txt.
#include "standins/client/app_log.h"

#include <sys/stat.h>

#include <cctype>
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
    if (has_word(t, "error") || has_word(t, "failed") || has_word(t, "failure") || has_word(t, "can't") ||
        has_word(t, "cannot") || has_word(t, "couldn't") || has_word(t, "could not") ||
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

    std::vector<std::string> kept;  // in order of their last occurrence
    auto keep = [&kept](std::string line) {
        strip_whitespace(line);
        if (line.size() > MAX_LINE_CHARS) line = line.substr(0, MAX_LINE_CHARS - 3) + "...";
        for (size_t i = 0; i < kept.size(); i++) {
            if (kept[i] == line) kept.erase(kept.begin() + static_cast<long>(i));
        }
        kept.push_back(line);
    };

    SECTION section = IN_LOG;
    bool in_note = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t prefix = log_prefix_length(line);
        std::string body = line.substr(prefix);
        if (line == SYSTEM_LOG_HEADING || line == TRACE_LOG_HEADING) {
            section = IN_COPY_SKIPPED;
            continue;
        }
        if (line == VM_LOG_HEADING) {
            section = IN_VM_LOG_COPY;
            continue;
        }
        // The trace copy is a run of records that open with a bare prefix;
        // the first line of the log proper after it ends the copy.
        if (section == IN_COPY_SKIPPED) {
            if (prefix == 0 || body.empty()) continue;
            section = IN_LOG;
        }
        if (in_note && prefix == 0 && !line.empty() && isspace(static_cast<unsigned char>(line[0]))) {
            keep(line);
            continue;
        }
        in_note = false;
        LOG_LINE_KIND kind = classify_log_line(body);
        if (kind == LOG_PLAIN) continue;
        keep(body);
        in_note = kind == LOG_NOTE;
    }
    size_t first = kept.size() > max_lines ? kept.size() - max_lines : 0;
    digest.lines.assign(kept.begin() + static_cast<long>(first), kept.end());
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
