// Fault rules; see faults.h and README.md.
#include "standins/vboxmanage/faults.h"

#include <ctype.h>
#include <stdlib.h>

#include "standins/vboxmanage/store.h"

namespace vbox {

// Kinds that name a command pattern as their first word.
static bool kind_takes_target(const std::string& kind) {
    // For these kinds read_rule_words() keeps a bare word as the target, so "fail startvm" is
    // limited to startvm; for a kind outside this list, hostinfo excepted, such a word becomes a
    // problem.
    return kind == "fail" || kind == "hang" || kind == "session-locked" || kind == "rpc-unavailable" ||
           kind == "service-unreachable" || kind == "no-driver" || kind == "open-files";
}

static const char* const KNOWN_KINDS[] = {
    "fail",        "hang",          "rpc-unavailable", "service-unreachable", "session-locked", "no-driver",
    "start-error", "restore-crash", "hostinfo",        "no-process-id",       "no-extpack",     "no-vrde-module",
    "version",     "keep-saving",   "no-poweroff",     "guest-crash",         "guest-oom",      "open-files",
    "host-memory-low", "slow-poweroff", "no-hwvirt", "start-crash", "vrde-unavailable", "not-running-code",
    "slow-transient",
};

bool parse_result_code(const std::string& text, unsigned& code) {
    // The longest form is "0x" and eight digits, which fits 32 bits, so the conversion below
    // cannot overflow. The prefix must be lower case.
    if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) return false;
    // strtoul() would stop quietly at the first bad character and read "0x80zz" as 0x80, so each
    // digit is checked first.
    for (size_t i = 2; i < text.size(); i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    code = static_cast<unsigned>(strtoul(text.c_str() + 2, nullptr, 16));
    return code != 0;
}

// What is wrong with the values of a rule that was read, or "".
static std::string bad_values(const FAULT_RULE& r) {
    unsigned code;
    if (r.opts.count("code") && !parse_result_code(r.opt("code"), code)) {
        return "code '" + r.opt("code") + "' is not a non-zero result code such as 0x80004005";
    }
    if (r.opts.count("form") && r.opt("form") != "details" && r.opt("form") != "code" && r.opt("form") != "progress" &&
        r.kind == "fail") {
        return "form '" + r.opt("form") + "' is not details, code or progress";
    }
    std::string times = r.opt("times");
    if (r.opts.count("times") && (times.empty() || times.find_first_not_of("0123456789") != std::string::npos)) {
        return "times '" + times + "' is not a whole number";
    }
    return "";
}

double transient_seconds(const FAULT_RULES& faults, double usual) {
    const FAULT_RULE* r = faults.find("slow-transient");
    if (!r) return usual;
    double s = atof(r->opt("seconds", "1").c_str());
    return s >= usual ? (s > 60 ? 60 : s) : usual;
}

// The default stands in for an absent key only; a key given with an empty value returns the empty
// string.
std::string FAULT_RULE::opt(const std::string& k, const std::string& def) const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second;
}

// The words of one rule's line: its kind, then a command pattern for the
// kinds that take one, then key=value words; text= takes the rest of the
// line. A word that fits nowhere goes to `problems`.
static void read_rule_words(const std::string& line, int line_no, FAULT_RULE& r, std::vector<std::string>& problems) {
    // For example, "fail startvm times=2 text=Disk is full" gives kind "fail", target "startvm",
    // times "2" and text "Disk is full".
    size_t pos = 0;
    bool first = true;
    while (pos < line.size()) {
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(pos, end - pos);
        // Tested before the word is split at '=', because the text may hold blanks and further '='
        // signs. Options written after text= become part of it.
        if (starts_with(word, "text=")) {
            r.opts["text"] = line.substr(pos + 5);  // the rest of the line
            break;
        }
        size_t eq = word.find('=');
        if (first) {
            r.kind = word;
        } else if (eq != std::string::npos) {
            // The first '=' splits the word, so "a=b=c" sets a to "b=c". A repeated key keeps its
            // last value.
            r.opts[word.substr(0, eq)] = word.substr(eq + 1);
        } else if (r.target.empty() && (kind_takes_target(r.kind) || r.kind == "hostinfo")) {
            r.target = word;
        } else {
            // The rule itself stays in force without the word; only the checks in load() drop a
            // rule.
            problems.push_back(format("line %d: unexpected word '%s'", line_no, word.c_str()));
        }
        first = false;
        pos = line.find_first_not_of(" \t", end);
        if (pos == std::string::npos) break;
    }
}

void FAULT_RULES::load(const std::string& home) {
    // Cleared before the read, so a file that cannot be read leaves no rules and no problems.
    rules.clear();
    problems.clear();
    std::string text;
    if (!read_whole_file(home + "/VBoxManage.faults", text, 1 << 20)) return;
    int line_no = 0;
    for (std::string line : split(text, '\n')) {
        line_no++;
        // Without this a file with CRLF line ends would give "2\r" as the value of times and fail
        // the digit check.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);

        FAULT_RULE r;
        // The trimmed text names the counter: editing a rule starts a new count, and two identical
        // lines share one.
        r.key = line;
        r.line = line_no;
        read_rule_words(line, line_no, r, problems);
        bool known = false;
        for (const char* k : KNOWN_KINDS) known = known || r.kind == k;
        if (!known) {
            problems.push_back(format("line %d: unknown rule '%s'", line_no, r.kind.c_str()));
            continue;
        }
        std::string bad = bad_values(r);
        if (!bad.empty()) {
            problems.push_back(format("line %d: %s; the rule is ignored", line_no, bad.c_str()));
            continue;
        }
        if (r.target.empty()) r.target = "*";
        if (!r.opt("times").empty()) r.times = atoi(r.opt("times").c_str());
        rules.push_back(r);
    }
}

// The target is not looked at. The pointer leads into `rules`, so it holds only until the next
// load().
const FAULT_RULE* FAULT_RULES::find(const std::string& kind) const {
    for (const FAULT_RULE& r : rules) {
        if (r.kind == kind) return &r;
    }
    return nullptr;
}

static bool target_matches(const std::string& target, const std::string& command, const std::string& verb) {
    return target == "*" || target == command || target == command + "/" + verb;
}

const FAULT_RULE* FAULT_RULES::fire(const std::string& home, const std::string& kind, const std::string& command,
                                    const std::string& verb) {
    for (const FAULT_RULE& r : rules) {
        if (r.kind != kind || !target_matches(r.target, command, verb)) continue;
        if (r.times < 0) return &r;
        // Reading, comparing and writing the count happen under one lock, so two processes cannot
        // both take the last firing.
        STATE_LOCK lock(home);
        std::string path = state_dir(home) + "/fault-counts";
        std::string text;
        read_whole_file(path, text);
        KV_FILE counts;
        counts.parse(text);
        // Counters are keyed by the rule's text; '=' cannot appear in a key.
        std::string key = r.key;
        for (char& c : key) {
            if (c == '=') c = ':';
        }
        int fired = atoi(counts.get(key, "0").c_str());
        // With times=2 the rule fires at counts 0 and 1; at 2 it is passed over, and a later
        // matching rule may still apply.
        if (fired >= r.times) continue;
        // The list is rebuilt without the old entry so that the key occurs once; the counts of
        // other rules carry over.
        KV_FILE updated;
        for (const auto& kv : counts.items) {
            if (kv.first != key) updated.items.push_back(kv);
        }
        updated.add(key, format("%d", fired + 1));
        write_file_atomic(path, updated.text());
        return &r;
    }
    return nullptr;
}

}  // namespace vbox
