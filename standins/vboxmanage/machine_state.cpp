// Machine states and their transitions; see machine_state.h.
#include "standins/vboxmanage/machine_state.h"

#include <string.h>

#include "standins/vboxmanage/version.h"

namespace vbox {

// Holds the machine's state model as constant tables: the names of each state, the classes of
// states as bit masks, and the transitions each event allows. The functions are lookups in these
// tables and change nothing, so storing a new state is left to the caller. vm_state_path() works
// on the VM process's names instead, filling in the steps between two machine states. Since a
// state's numeric value is both its row in the name table and its bit in the masks, the enum and
// the tables must change together.
struct STATE_NAMES {
    const char* text;
    const char* human;
    const char* console;
    const char* vm;  // the VM process's state; nullptr: there is no process
};

// Indexed by MACHINE_STATE.
static const STATE_NAMES NAMES[] = {
    {"poweroff", "powered off", "PoweredOff", "OFF"},
    {"starting", "starting", "Starting", "POWERING_ON"},
    {"running", "running", "Running", "RUNNING"},
    {"paused", "paused", "Paused", "SUSPENDED"},
    {"saving", "saving", "Saving", "SAVING"},
    {"saved", "saved", "Saved", "OFF"},
    {"restoring", "restoring", "Restoring", "LOADING"},
    {"livesnapshotting", "live snapshotting", "LiveSnapshotting", "RUNNING_LS"},
    {"onlinesnapshotting", "online snapshotting", "OnlineSnapshotting", "SAVING"},
    {"stopping", "stopping", "Stopping", "POWERING_OFF"},
    {"aborted", "aborted", "Aborted", nullptr},
    {"aborted-saved", "aborted-saved", "AbortedSaved", nullptr},
    {"gurumeditation", "guru meditation", "Stuck", "GURU_MEDITATION"},
    {"deletingsnapshotlive", "deleting snapshot live", "DeletingSnapshotOnline", "RUNNING"},
    {"deletingsnapshotlivepaused", "deleting snapshot live paused", "DeletingSnapshotPaused", "SUSPENDED"},
};
// This catches a missing or extra row but not two swapped ones, which would compile and give
// states each other's names, in parse_state() too.
static_assert(sizeof NAMES / sizeof NAMES[0] == MACHINE_STATE_COUNT, "one name per state");

// A state some releases do not know, and what they show in its place.
struct NEWER_STATE {
    MACHINE_STATE state;
    // The first release that knows the state, in the form of version_number().
    int since;
    // Must itself be known to the older releases, since shown_state() replaces a state once and
    // does not look the result up again.
    MACHINE_STATE before;
};

static const NEWER_STATE NEWER_STATES[] = {
    {STATE_ONLINESNAPSHOTTING, V5_0, STATE_SAVING},
    {STATE_ABORTED_SAVED, V7_0, STATE_ABORTED},
};

// The shift needs every state's value to be below the number of bits in unsigned.
static constexpr unsigned bit(MACHINE_STATE s) {
    return 1u << s;
}

// The state classes.
static const unsigned WITHOUT_PROCESS =
    bit(STATE_POWEROFF) | bit(STATE_SAVED) | bit(STATE_ABORTED) | bit(STATE_ABORTED_SAVED);
// With 15 states the full mask is 0x7FFF, and clearing the four above leaves 11. A state added to
// the enum therefore counts as having a process until it is listed in WITHOUT_PROCESS.
static const unsigned WITH_PROCESS = ((1u << MACHINE_STATE_COUNT) - 1) & ~WITHOUT_PROCESS;
static const unsigned GUEST_RUNS =
    bit(STATE_RUNNING) | bit(STATE_LIVESNAPSHOTTING) | bit(STATE_DELETING_SNAPSHOT_LIVE);

struct TRANSITION {
    STATE_EVENT event;
    // A mask of bit() values, so one row can serve a whole class of states.
    unsigned from;  // the states that accept the event
    MACHINE_STATE to;
};

// The first entry of an event that accepts the state decides.
static const TRANSITION TRANSITIONS[] = {
    {EVENT_START, bit(STATE_POWEROFF) | bit(STATE_ABORTED), STATE_STARTING},
    {EVENT_START, bit(STATE_SAVED) | bit(STATE_ABORTED_SAVED), STATE_RESTORING},
    {EVENT_BOOTED, bit(STATE_STARTING) | bit(STATE_RESTORING), STATE_RUNNING},
    {EVENT_START_FAILED, WITH_PROCESS, STATE_POWEROFF},
    {EVENT_PAUSE, bit(STATE_RUNNING), STATE_PAUSED},
    {EVENT_RESUME, bit(STATE_PAUSED), STATE_RUNNING},
    {EVENT_POWER_OFF, WITH_PROCESS & ~bit(STATE_STOPPING), STATE_STOPPING},
    {EVENT_POWERED_OFF, bit(STATE_STOPPING), STATE_POWEROFF},
    {EVENT_SAVE, WITH_PROCESS & ~bit(STATE_STOPPING), STATE_SAVING},
    {EVENT_SAVED, bit(STATE_SAVING), STATE_SAVED},
    {EVENT_LIVE_SNAPSHOT, bit(STATE_RUNNING), STATE_LIVESNAPSHOTTING},
    {EVENT_ONLINE_SNAPSHOT, bit(STATE_PAUSED), STATE_ONLINESNAPSHOTTING},
    {EVENT_SNAPSHOT_WRITTEN, bit(STATE_LIVESNAPSHOTTING), STATE_RUNNING},
    {EVENT_SNAPSHOT_WRITTEN, bit(STATE_ONLINESNAPSHOTTING), STATE_PAUSED},
    {EVENT_DELETE_SNAPSHOT, bit(STATE_RUNNING), STATE_DELETING_SNAPSHOT_LIVE},
    {EVENT_DELETE_SNAPSHOT, bit(STATE_PAUSED), STATE_DELETING_SNAPSHOT_PAUSED},
    {EVENT_SNAPSHOT_WRITTEN, bit(STATE_DELETING_SNAPSHOT_LIVE), STATE_RUNNING},
    {EVENT_SNAPSHOT_WRITTEN, bit(STATE_DELETING_SNAPSHOT_PAUSED), STATE_PAUSED},
    {EVENT_RESTORE_ONLINE, WITHOUT_PROCESS, STATE_SAVED},
    {EVENT_RESTORE_OFFLINE, WITHOUT_PROCESS, STATE_POWEROFF},
    {EVENT_GUEST_POWER_OFF, GUEST_RUNS, STATE_POWEROFF},
    {EVENT_GUEST_PANIC, GUEST_RUNS, STATE_GURUMEDITATION},
    {EVENT_PROCESS_LOST, bit(STATE_RESTORING), STATE_ABORTED_SAVED},
    {EVENT_PROCESS_LOST, WITH_PROCESS, STATE_ABORTED},
};

const char* state_text(MACHINE_STATE s) {
    return NAMES[s].text;
}

// The inverse of state_text(): the match is exact, case included, and s is left untouched when no
// name fits.
bool parse_state(const std::string& text, MACHINE_STATE& s) {
    for (int i = 0; i < MACHINE_STATE_COUNT; i++) {
        if (text == NAMES[i].text) {
            s = static_cast<MACHINE_STATE>(i);
            return true;
        }
    }
    return false;
}

const char* human_state(MACHINE_STATE s) {
    return NAMES[s].human;
}

MACHINE_STATE shown_state(MACHINE_STATE s, int release) {
    for (const NEWER_STATE& n : NEWER_STATES) {
        // ABORTED_SAVED under a 6.1 release is shown as ABORTED, and from 7.0 on as itself.
        if (n.state == s && release < n.since) return n.before;
    }
    return s;
}

const char* console_state(MACHINE_STATE s) {
    return NAMES[s].console;
}

bool state_has_process(MACHINE_STATE s) {
    return (WITH_PROCESS & bit(s)) != 0;
}

bool state_guest_runs(MACHINE_STATE s) {
    return (GUEST_RUNS & bit(s)) != 0;
}

// Row order matters where masks overlap: a process lost while RESTORING meets its own row first
// and gives ABORTED_SAVED; the later WITH_PROCESS row would give ABORTED. On false, `to` is not
// written, so callers must test the result before reading it.
bool next_state(MACHINE_STATE from, STATE_EVENT event, MACHINE_STATE& to) {
    for (const TRANSITION& t : TRANSITIONS) {
        if (t.event == event && (t.from & bit(from))) {
            to = t.to;
            return true;
        }
    }
    return false;
}

bool state_accepts(MACHINE_STATE s, STATE_EVENT event) {
    MACHINE_STATE to;
    return next_state(s, event, to);
}

static bool same(const char* a, const char* b) {
    // Compares the characters, as equal literals need not share an address. Neither argument may
    // be null.
    return strcmp(a, b) == 0;
}

// The path includes both ends, and its pointers are string literals that outlive the call.
std::vector<const char*> vm_state_path(MACHINE_STATE from, MACHINE_STATE to) {
    const char* a = NAMES[from].vm;
    const char* b = NAMES[to].vm;
    // Also empty for two states that look alike to the VM process, such as poweroff and saved,
    // both OFF.
    if (!a || !b || same(a, b)) return {};
    std::vector<const char*> path = {a};
    auto via = [&path](const char* s) {
        // Skips a step the path already ends in: from stopping to poweroff the path starts at
        // POWERING_OFF, so it is not repeated before OFF.
        if (!same(path.back(), s)) path.push_back(s);
    };
    bool running = same(a, "RUNNING") || same(a, "RUNNING_LS");
    if (same(b, "OFF")) {
        // A saved state is written from a suspended VM; every VM is powered
        // off before it is off.
        if (same(a, "SAVING")) via("SUSPENDED");
        via("POWERING_OFF");
    } else if (same(b, "SUSPENDED") || same(b, "SAVING")) {
        if (running) via("SUSPENDING");
        // A running VM is suspended before it saves: RUNNING, SUSPENDING, SUSPENDED, SAVING. From
        // paused the path is just SUSPENDED, SAVING.
        if (running && same(b, "SAVING")) via("SUSPENDED");
    } else if (same(b, "RUNNING")) {
        // A loaded state starts suspended, and a suspended VM resumes.
        if (same(a, "LOADING")) via("SUSPENDED");
        // Tests the end of the path, not the start, so a loaded state resumes as well: LOADING,
        // SUSPENDED, RESUMING, RUNNING. From POWERING_ON the path goes straight to RUNNING.
        if (same(path.back(), "SUSPENDED")) via("RESUMING");
    }
    via(b);
    return path;
}

}  // namespace vbox
