// Machine states and their transitions; see machine_state.h.
#include "standins/vboxmanage/machine_state.h"

namespace vbox {

struct STATE_NAMES {
    const char* text;
    const char* human;
};

// Indexed by MACHINE_STATE.
static const STATE_NAMES NAMES[] = {
    {"poweroff", "powered off"},
    {"starting", "starting"},
    {"running", "running"},
    {"paused", "paused"},
    {"saving", "saving"},
    {"saved", "saved"},
    {"restoring", "restoring"},
    {"livesnapshotting", "live snapshotting"},
    {"stopping", "stopping"},
    {"aborted", "aborted"},
    {"gurumeditation", "guru meditation"},
};
static_assert(sizeof NAMES / sizeof NAMES[0] == MACHINE_STATE_COUNT, "one name per state");

static constexpr unsigned bit(MACHINE_STATE s) {
    return 1u << s;
}

// The state classes.
static const unsigned WITHOUT_PROCESS = bit(STATE_POWEROFF) | bit(STATE_SAVED) | bit(STATE_ABORTED);
static const unsigned WITH_PROCESS = ((1u << MACHINE_STATE_COUNT) - 1) & ~WITHOUT_PROCESS;
static const unsigned GUEST_RUNS = bit(STATE_RUNNING) | bit(STATE_LIVESNAPSHOTTING);

struct TRANSITION {
    STATE_EVENT event;
    unsigned from;  // the states that accept the event
    MACHINE_STATE to;
};

static const TRANSITION TRANSITIONS[] = {
    {EVENT_START, bit(STATE_POWEROFF) | bit(STATE_ABORTED), STATE_STARTING},
    {EVENT_START, bit(STATE_SAVED), STATE_RESTORING},
    {EVENT_BOOTED, bit(STATE_STARTING) | bit(STATE_RESTORING), STATE_RUNNING},
    {EVENT_START_FAILED, WITH_PROCESS, STATE_POWEROFF},
    {EVENT_PAUSE, bit(STATE_RUNNING), STATE_PAUSED},
    {EVENT_RESUME, bit(STATE_PAUSED), STATE_RUNNING},
    {EVENT_POWER_OFF, WITH_PROCESS, STATE_POWEROFF},
    {EVENT_SAVE, WITH_PROCESS, STATE_SAVING},
    {EVENT_SAVED, bit(STATE_SAVING), STATE_SAVED},
    {EVENT_LIVE_SNAPSHOT, bit(STATE_RUNNING), STATE_LIVESNAPSHOTTING},
    {EVENT_SNAPSHOT_WRITTEN, bit(STATE_LIVESNAPSHOTTING), STATE_RUNNING},
    {EVENT_RESTORE_ONLINE, WITHOUT_PROCESS, STATE_SAVED},
    {EVENT_RESTORE_OFFLINE, WITHOUT_PROCESS, STATE_POWEROFF},
    {EVENT_GUEST_POWER_OFF, GUEST_RUNS, STATE_POWEROFF},
    {EVENT_GUEST_PANIC, GUEST_RUNS, STATE_GURUMEDITATION},
    {EVENT_PROCESS_LOST, WITH_PROCESS, STATE_ABORTED},
};

const char* state_text(MACHINE_STATE s) {
    return NAMES[s].text;
}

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

bool state_has_process(MACHINE_STATE s) {
    return (WITH_PROCESS & bit(s)) != 0;
}

bool state_guest_runs(MACHINE_STATE s) {
    return (GUEST_RUNS & bit(s)) != 0;
}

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

}  // namespace vbox
