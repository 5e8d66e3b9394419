// The task's life in the slot; see task_state.h.

#include "guestrun/task_state.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "guestrun/checkpoint.h"
#include "guestrun/guestrun_log.h"
#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/path_beneath.h"

namespace {

// Keeps the process-wide record of how far a task has got and mirrors it in a one-line text file.
// At start-up the loader remembers the VM name and takes over the file's record if the line parses
// and names that VM; otherwise the record stays FRESH. Later steps go through record_task(), which
// checks the transition table, updates the record in memory and then writes the line. Formatting
// and parsing share the same word tables, so a change to one side must be matched in the other.
// Loading has to come first, because the writer takes the VM name from it.
struct STATE_NAME {
    TASK_STATE state;
    const char* word;
};
// Needs an entry for each state: a state missing here would be written as an empty word and could
// not be read back.
const STATE_NAME STATE_NAMES[] = {
    {TASK_STATE::FRESH, "fresh"},     {TASK_STATE::CREATING, "creating"}, {TASK_STATE::CREATED, "created"},
    {TASK_STATE::RUNNING, "running"}, {TASK_STATE::ENDED, "ended"},
};

// ALLOWED[from][to]. A VM found missing while the task was CREATED or
// RUNNING is built again (back to CREATING); a slot without a record may
// hold a VM of its own, taken as complete; nothing follows ENDED.
const bool ALLOWED[5][5] = {
    //            FRESH  CREATING CREATED RUNNING ENDED
    /* FRESH    */ {false, true, true, true, true},
    /* CREATING */ {false, true, true, false, true},
    /* CREATED  */ {false, true, true, true, true},
    /* RUNNING  */ {false, true, false, true, true},
    /* ENDED    */ {false, false, false, false, false},
};

// These words are part of the file format; parse_fields() compares them exactly, and changing one
// makes records already on disk unreadable.
const char* const WORD_REMOVE = "remove";
const char* const WORD_KEEP = "keep";
const char* const WORD_OUTPUT = "output";
const char* const WORD_NO_OUTPUT = "no-output";

// Longest line read from the file; a longer one is no record of ours.
const int TASK_LINE_LEN = 1024;

// Set by load_task_record() and put at the head of each line record_task() writes.
std::string task_vm_name;
TASK_RECORD current;

// The enumerator order is the row and column order of ALLOWED, so reordering TASK_STATE means
// reordering that table too.
int index_of(TASK_STATE state) {
    return static_cast<int>(state);
}


// A time as the checkpoint file writes it, so that the two files give the
// same value for the same snapshot.
std::string time_text(double t) {
    char buf[64];
    // Six decimals are kept, so 1.23456789 is written as 1.234568.
    snprintf(buf, sizeof(buf), "%f", t);
    return buf;
}

bool read_time(const std::string& word, double& t) {
    char* end = nullptr;
    t = strtod(word.c_str(), &end);
    // An empty word needs its own test, since strtod() then stops at the terminator just as it
    // does after a full number. On failure t may already have been overwritten.
    return !word.empty() && *end == '\0' && is_task_time(t);
}

bool read_count(const std::string& word, int& n) {
    char* end = nullptr;
    long v = strtol(word.c_str(), &end, 10);
    // Accepts 0 to 1000000, which keeps the cast to int in range; "3x" fails because end stops at
    // the x. n is untouched on failure.
    if (word.empty() || *end != '\0' || v < 0 || v > 1000000) return false;
    n = static_cast<int>(v);
    return true;
}

bool read_status(const std::string& word, int& status) {
    char* end = nullptr;
    long v = strtol(word.c_str(), &end, 10);
    // Unlike a count, a status may be negative.
    if (word.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    status = static_cast<int>(v);
    return true;
}

// The fields after the state word, for each state.
bool parse_fields(const std::vector<std::string>& f, TASK_RECORD& r) {
    switch (r.state) {
        case TASK_STATE::FRESH:
            return false;  // never written
        case TASK_STATE::CREATING:
            return f.empty();
        case TASK_STATE::CREATED:
            return f.size() == 1 && read_count(f[0], r.vm_deaths);
        case TASK_STATE::RUNNING:
            // Guards f[0], because the field count is only checked on the next line; there the
            // size test comes first, so that f[1] to f[3] are read only when they exist.
            r.snapshot = f.empty() ? "" : f[0];
            return f.size() == 4 && !r.snapshot.empty() && read_time(f[1], r.snapshot_elapsed) &&
                   read_time(f[2], r.snapshot_cpu) && read_count(f[3], r.vm_deaths);
        case TASK_STATE::ENDED:
            if (f.size() != 3 || !read_status(f[0], r.ending.status)) return false;
            if (f[1] != WORD_REMOVE && f[1] != WORD_KEEP) return false;
            if (f[2] != WORD_OUTPUT && f[2] != WORD_NO_OUTPUT) return false;
            // Replaces the whole ending, so the two choices read from the file must be set after
            // it.
            r.ending = TASK_ENDING::finish(r.ending.status);
            r.ending.vm = f[1] == WORD_REMOVE ? VM_END::REMOVED : VM_END::POWERED_OFF;
            r.ending.write_output = f[2] == WORD_OUTPUT;
            return true;
    }
    return false;
}

}  // namespace

TASK_RECORD TASK_RECORD::creating() {
    TASK_RECORD r;
    r.state = TASK_STATE::CREATING;
    return r;
}

TASK_RECORD TASK_RECORD::created(int vm_deaths) {
    TASK_RECORD r;
    r.state = TASK_STATE::CREATED;
    r.vm_deaths = vm_deaths;
    return r;
}

TASK_RECORD TASK_RECORD::running(const std::string& snapshot, double elapsed, double cpu, int vm_deaths) {
    TASK_RECORD r;
    r.state = TASK_STATE::RUNNING;
    r.snapshot = snapshot;
    r.snapshot_elapsed = elapsed;
    r.snapshot_cpu = cpu;
    r.vm_deaths = vm_deaths;
    return r;
}

TASK_RECORD TASK_RECORD::ended(const TASK_ENDING& ending) {
    TASK_RECORD r;
    r.state = TASK_STATE::ENDED;
    r.ending = ending;
    return r;
}

const char* task_state_name(TASK_STATE state) {
    for (const STATE_NAME& n : STATE_NAMES) {
        if (n.state == state) return n.word;
    }
    return "";
}

// The match is exact, and state is left alone when no word fits. "fresh" is found here too;
// parse_fields() is what refuses it in a file.
bool task_state_from_name(const std::string& word, TASK_STATE& state) {
    for (const STATE_NAME& n : STATE_NAMES) {
        if (word == n.word) {
            state = n.state;
            return true;
        }
    }
    return false;
}

bool task_transition_allowed(TASK_STATE from, TASK_STATE to) {
    return ALLOWED[index_of(from)][index_of(to)];
}

// Fields are parted by single blanks, as in "vm1 running snap 12.500000 3.250000 2". Neither the
// VM name nor the snapshot name may contain white space, or the parser would split it and miscount
// the fields.
std::string format_task_record(const std::string& vm_name, const TASK_RECORD& r) {
    std::string line = vm_name + " " + task_state_name(r.state);
    switch (r.state) {
        case TASK_STATE::FRESH:
        case TASK_STATE::CREATING:
            break;
        case TASK_STATE::CREATED:
            line += " " + std::to_string(r.vm_deaths);
            break;
        case TASK_STATE::RUNNING:
            line += " " + r.snapshot + " " + time_text(r.snapshot_elapsed) + " " + time_text(r.snapshot_cpu) + " " +
                    std::to_string(r.vm_deaths);
            break;
        case TASK_STATE::ENDED:
            // Only REMOVED is told apart: another VM end is written as "keep" and comes back as
            // POWERED_OFF.
            line += " " + std::to_string(r.ending.status) + " " + (r.ending.vm == VM_END::REMOVED ? WORD_REMOVE : WORD_KEEP) + " " +
                    (r.ending.write_output ? WORD_OUTPUT : WORD_NO_OUTPUT);
            break;
    }
    return line + "\n";
}

bool parse_task_record(const std::string& line, std::string& vm_name, TASK_RECORD& record) {
    vm_name.clear();
    // Only a whole line counts: the durable writer never leaves a part, but
    // anything may have put a file there.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return false;
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string word; in >> word;) fields.push_back(word);
    if (fields.empty()) return false;
    vm_name = fields[0];
    // Filled in as a scratch copy, so that the caller's record changes only once the whole line
    // has been accepted.
    TASK_RECORD r;
    // The size test also protects the begin() + 2 below. "vm1 created 2" leaves just "2" for
    // parse_fields().
    if (fields.size() < 2 || !task_state_from_name(fields[1], r.state)) return false;
    if (!parse_fields(std::vector<std::string>(fields.begin() + 2, fields.end()), r)) return false;
    record = r;
    return true;
}

const TASK_RECORD& load_task_record(const std::string& vm_name) {
    // Set before any early return, so that a task without a usable file still writes its later
    // records under the right name.
    task_vm_name = vm_name;
    current = TASK_RECORD();
    // Opened without blocking and only as a regular file: a FIFO left at the
    // name would otherwise hang every start of the task for good.
    FILE* f = nullptr;
    int rc = fopen_beneath(".", TASK_STATE_FILENAME, f);
    if (rc == ERR_OPEN) log_msg("%s is not a regular file; the task is taken as new.\n", TASK_STATE_FILENAME);
    if (rc) return current;
    char buf[TASK_LINE_LEN];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    std::string line(buf, n);
    std::string whose;
    TASK_RECORD r;
    // A full buffer may hold only the start of a longer file, so it is refused unparsed; the
    // longest line accepted is 1023 bytes with its line feed.
    if (n == sizeof(buf) || !parse_task_record(line, whose, r)) {
        log_msg("%s is not readable; the task is taken as new.\n", TASK_STATE_FILENAME);
    } else if (whose != vm_name) {
        log_msg("%s belongs to the VM %s, not to this task's; ignored.\n", TASK_STATE_FILENAME, whose.c_str());
    } else {
        // Bypasses the transition table, as this is the starting point from which later steps are
        // judged.
        current = r;
        log_msg("Task state: %s", format_task_record(vm_name, r).c_str());
    }
    return current;
}

// The reference is to the live record, so what it shows changes with the next record_task() or
// load_task_record().
const TASK_RECORD& task_record() {
    return current;
}

bool record_task(const TASK_RECORD& next) {
    // Judged against the record in memory, not the file: CREATED to RUNNING passes, CREATING to
    // RUNNING does not.
    if (!task_transition_allowed(current.state, next.state)) {
        log_msg("Task state %s cannot follow %s; not recorded.\n", task_state_name(next.state),
                task_state_name(current.state));
        return false;
    }
    current = next;
    int rc = write_file_durably(TASK_STATE_FILENAME, format_task_record(task_vm_name, next));
    if (rc) {
        log_msg("Task state %s could not be recorded: %s\n", task_state_name(next.state), quernerror(rc));
        return false;
    }
    return true;
}

// Works from each state but ENDED; a second call returns false and the first ending stands.
bool record_task_ending(const TASK_ENDING& ending) {
    return record_task(TASK_RECORD::ended(ending));
}
