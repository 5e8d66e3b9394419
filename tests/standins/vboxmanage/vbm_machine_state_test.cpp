// The machine states of the VBoxManage stand-in: the words the settings
// file and showvminfo use, and the moves README.md documents.
#include "standins/vboxmanage/machine_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standins/vboxmanage/version.h"

using namespace vbox;

// The words are the settings file's format and showvminfo's VMState: a
// misspelt one would strand every machine stored in that state.
TEST(MachineStateTest, TextFormsAreVirtualBoxWordsAndReadBack) {
    // Both texts of a state stand in one row because they are not always the same: STATE_POWEROFF
    // is stored as "poweroff" but reads "powered off" to a person, while STATE_ABORTED_SAVED is
    // "aborted-saved" in both.
    const struct {
        MACHINE_STATE state;
        const char* text;
        const char* human;
    } cases[] = {
        {STATE_POWEROFF, "poweroff", "powered off"},
        {STATE_STARTING, "starting", "starting"},
        {STATE_RUNNING, "running", "running"},
        {STATE_PAUSED, "paused", "paused"},
        {STATE_SAVING, "saving", "saving"},
        {STATE_SAVED, "saved", "saved"},
        {STATE_RESTORING, "restoring", "restoring"},
        {STATE_LIVESNAPSHOTTING, "livesnapshotting", "live snapshotting"},
        {STATE_ONLINESNAPSHOTTING, "onlinesnapshotting", "online snapshotting"},
        {STATE_STOPPING, "stopping", "stopping"},
        {STATE_ABORTED, "aborted", "aborted"},
        {STATE_ABORTED_SAVED, "aborted-saved", "aborted-saved"},
        {STATE_GURUMEDITATION, "gurumeditation", "guru meditation"},
        {STATE_DELETING_SNAPSHOT_LIVE, "deletingsnapshotlive", "deleting snapshot live"},
        {STATE_DELETING_SNAPSHOT_PAUSED, "deletingsnapshotlivepaused", "deleting snapshot live paused"},
    };
    // MACHINE_STATE_COUNT is the number of states, so a state added to the enumeration without a
    // row here stops the test at once instead of going unchecked.
    ASSERT_EQ(sizeof cases / sizeof cases[0], static_cast<size_t>(MACHINE_STATE_COUNT));
    for (const auto& k : cases) {
        EXPECT_STREQ(state_text(k.state), k.text);
        EXPECT_STREQ(human_state(k.state), k.human);
        // The start value differs from the expected one in every row but STATE_ABORTED's, so a
        // parse_state that returned true without storing anything would show up in the comparison
        // below.
        MACHINE_STATE back = STATE_ABORTED;
        ASSERT_TRUE(parse_state(k.text, back)) << k.text;
        EXPECT_EQ(back, k.state) << k.text;
    }
    // The match is exact: "Running" with a capital is no state word, and neither is the empty
    // text. A refused word must also leave the caller's variable as it was, which is why one
    // variable goes through both calls and is looked at last.
    MACHINE_STATE untouched = STATE_PAUSED;
    EXPECT_FALSE(parse_state("Running", untouched));
    EXPECT_FALSE(parse_state("", untouched));
    EXPECT_EQ(untouched, STATE_PAUSED);
}

TEST(MachineStateTest, EventsMoveAsDocumented) {
    // The count is one past the last real state, so it can mark a refusal in the `to` column
    // without being mistaken for a destination.
    const MACHINE_STATE NONE = MACHINE_STATE_COUNT;  // the event is refused
    // The rows are chosen pairs, not the full grid of states and events. The same event can lead
    // to different places by its origin: EVENT_SNAPSHOT_WRITTEN returns a live snapshot to
    // STATE_RUNNING but an online one to STATE_PAUSED. A new transition needs its own row, and so
    // does a near miss that must stay refused.
    const struct {
        MACHINE_STATE from;
        STATE_EVENT event;
        MACHINE_STATE to;
    } cases[] = {
        {STATE_POWEROFF, EVENT_START, STATE_STARTING},
        {STATE_ABORTED, EVENT_START, STATE_STARTING},
        {STATE_SAVED, EVENT_START, STATE_RESTORING},
        {STATE_ABORTED_SAVED, EVENT_START, STATE_RESTORING},
        {STATE_RUNNING, EVENT_START, NONE},
        {STATE_GURUMEDITATION, EVENT_START, NONE},
        {STATE_STARTING, EVENT_BOOTED, STATE_RUNNING},
        {STATE_RESTORING, EVENT_BOOTED, STATE_RUNNING},
        {STATE_RUNNING, EVENT_BOOTED, NONE},
        {STATE_RUNNING, EVENT_PAUSE, STATE_PAUSED},
        {STATE_PAUSED, EVENT_PAUSE, NONE},
        {STATE_PAUSED, EVENT_RESUME, STATE_RUNNING},
        {STATE_RUNNING, EVENT_RESUME, NONE},
        {STATE_RUNNING, EVENT_LIVE_SNAPSHOT, STATE_LIVESNAPSHOTTING},
        {STATE_PAUSED, EVENT_LIVE_SNAPSHOT, NONE},
        {STATE_PAUSED, EVENT_ONLINE_SNAPSHOT, STATE_ONLINESNAPSHOTTING},
        {STATE_RUNNING, EVENT_ONLINE_SNAPSHOT, NONE},
        {STATE_LIVESNAPSHOTTING, EVENT_SNAPSHOT_WRITTEN, STATE_RUNNING},
        {STATE_ONLINESNAPSHOTTING, EVENT_SNAPSHOT_WRITTEN, STATE_PAUSED},
        {STATE_ONLINESNAPSHOTTING, EVENT_GUEST_POWER_OFF, NONE},
        {STATE_RUNNING, EVENT_DELETE_SNAPSHOT, STATE_DELETING_SNAPSHOT_LIVE},
        {STATE_PAUSED, EVENT_DELETE_SNAPSHOT, STATE_DELETING_SNAPSHOT_PAUSED},
        {STATE_POWEROFF, EVENT_DELETE_SNAPSHOT, NONE},
        {STATE_DELETING_SNAPSHOT_LIVE, EVENT_SNAPSHOT_WRITTEN, STATE_RUNNING},
        {STATE_DELETING_SNAPSHOT_PAUSED, EVENT_SNAPSHOT_WRITTEN, STATE_PAUSED},
        {STATE_DELETING_SNAPSHOT_LIVE, EVENT_GUEST_POWER_OFF, STATE_POWEROFF},
        {STATE_DELETING_SNAPSHOT_PAUSED, EVENT_GUEST_POWER_OFF, NONE},
        {STATE_DELETING_SNAPSHOT_LIVE, EVENT_PAUSE, NONE},
        {STATE_RUNNING, EVENT_SAVE, STATE_SAVING},
        {STATE_PAUSED, EVENT_SAVE, STATE_SAVING},
        {STATE_POWEROFF, EVENT_SAVE, NONE},
        {STATE_STOPPING, EVENT_SAVE, NONE},
        {STATE_SAVING, EVENT_SAVED, STATE_SAVED},
        {STATE_RUNNING, EVENT_SAVED, NONE},
        {STATE_PAUSED, EVENT_POWER_OFF, STATE_STOPPING},
        {STATE_SAVING, EVENT_POWER_OFF, STATE_STOPPING},
        {STATE_GURUMEDITATION, EVENT_POWER_OFF, STATE_STOPPING},
        {STATE_STOPPING, EVENT_POWER_OFF, NONE},
        {STATE_STOPPING, EVENT_POWERED_OFF, STATE_POWEROFF},
        {STATE_RUNNING, EVENT_POWERED_OFF, NONE},
        {STATE_STOPPING, EVENT_GUEST_POWER_OFF, NONE},
        {STATE_STOPPING, EVENT_PROCESS_LOST, STATE_ABORTED},
        {STATE_SAVED, EVENT_POWER_OFF, NONE},
        {STATE_POWEROFF, EVENT_RESTORE_ONLINE, STATE_SAVED},
        {STATE_SAVED, EVENT_RESTORE_OFFLINE, STATE_POWEROFF},
        {STATE_RUNNING, EVENT_RESTORE_OFFLINE, NONE},
        {STATE_RUNNING, EVENT_GUEST_POWER_OFF, STATE_POWEROFF},
        {STATE_LIVESNAPSHOTTING, EVENT_GUEST_PANIC, STATE_GURUMEDITATION},
        {STATE_PAUSED, EVENT_GUEST_PANIC, NONE},
        {STATE_RESTORING, EVENT_PROCESS_LOST, STATE_ABORTED_SAVED},
        {STATE_STARTING, EVENT_PROCESS_LOST, STATE_ABORTED},
        {STATE_ONLINESNAPSHOTTING, EVENT_PROCESS_LOST, STATE_ABORTED},
        {STATE_GURUMEDITATION, EVENT_PROCESS_LOST, STATE_ABORTED},
        {STATE_SAVED, EVENT_PROCESS_LOST, NONE},
        {STATE_ABORTED_SAVED, EVENT_RESTORE_OFFLINE, STATE_POWEROFF},
    };
    for (const auto& k : cases) {
        // Starting from NONE lets one comparison serve both kinds of row. For STATE_RUNNING with
        // EVENT_START, next_state must return false and leave `to` at NONE; for STATE_POWEROFF
        // with EVENT_START it must return true and store STATE_STARTING.
        MACHINE_STATE to = NONE;
        bool accepted = next_state(k.from, k.event, to);
        EXPECT_EQ(accepted, k.to != NONE) << state_text(k.from) << " event " << k.event;
        EXPECT_EQ(to, k.to) << state_text(k.from) << " event " << k.event;
    }
}

// A VM process exists exactly in the states that can lose it, and the
// guest clock runs only where the guest can act.
TEST(MachineStateTest, ClassesAgreeWithTheTable) {
    // The loop casts plain numbers to states, so it relies on the enumerators running from 0 to
    // MACHINE_STATE_COUNT - 1 without gaps.
    for (int i = 0; i < MACHINE_STATE_COUNT; i++) {
        MACHINE_STATE s = static_cast<MACHINE_STATE>(i);
        // This is an equality, so it fails in both directions: a state said to have a process that
        // cannot lose it, and a state that accepts EVENT_PROCESS_LOST with no process to lose.
        // STATE_STARTING is true on both sides, STATE_SAVED false on both.
        EXPECT_EQ(state_has_process(s), state_accepts(s, EVENT_PROCESS_LOST)) << state_text(s);
        EXPECT_EQ(state_guest_runs(s), state_accepts(s, EVENT_GUEST_POWER_OFF)) << state_text(s);
        // An implication written as "not a, or b": a guest that runs needs a process, but a
        // process need not have a running guest. STATE_STOPPING is such a case, since it can lose
        // its process yet refuses EVENT_GUEST_POWER_OFF.
        EXPECT_TRUE(!state_guest_runs(s) || state_has_process(s)) << state_text(s);
    }
}

// A release shows only the states it knows: the newer two read as the
// states older releases had in their place.
TEST(MachineStateTest, OlderReleasesShowTheStateTheyHadInstead) {
    // Each of the two newer states has a row below and a row at the first release that shows it,
    // so a boundary moved by one major release is caught. The last two rows are states without a
    // substitute, which must come back unchanged even at 4.2.0.
    const struct {
        MACHINE_STATE state;
        int release;
        MACHINE_STATE shown;
    } cases[] = {
        {STATE_ONLINESNAPSHOTTING, version_number(4, 3, 40), STATE_SAVING},
        {STATE_ONLINESNAPSHOTTING, version_number(5, 0, 0), STATE_ONLINESNAPSHOTTING},
        {STATE_ABORTED_SAVED, version_number(6, 1, 50), STATE_ABORTED},
        {STATE_ABORTED_SAVED, version_number(7, 0, 0), STATE_ABORTED_SAVED},
        {STATE_LIVESNAPSHOTTING, version_number(4, 2, 0), STATE_LIVESNAPSHOTTING},
        {STATE_ABORTED, version_number(4, 2, 0), STATE_ABORTED},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(shown_state(k.state, k.release), k.shown) << state_text(k.state) << " at " << k.release;
    }
}

// The VM process's steps between machine states, as VBox.log writes them:
// each line's "from" is the step before, whatever the machine state was
// (a guest powering off during a live snapshot leaves 'RUNNING_LS').
TEST(MachineStateTest, VmStatePathsStartWhereTheVmIs) {
    using PATH = std::vector<std::string>;
    // A path holds both ends: its first entry is the step the VM is in and its last the step it
    // reaches. An empty path means that no step is logged, as when a snapshot's deletion begins or
    // the process is lost, although the machine state does change.
    const struct {
        MACHINE_STATE from, to;
        PATH path;
    } cases[] = {
        {STATE_RUNNING, STATE_PAUSED, {"RUNNING", "SUSPENDING", "SUSPENDED"}},
        {STATE_PAUSED, STATE_RUNNING, {"SUSPENDED", "RESUMING", "RUNNING"}},
        {STATE_RESTORING, STATE_RUNNING, {"LOADING", "SUSPENDED", "RESUMING", "RUNNING"}},
        {STATE_STARTING, STATE_RUNNING, {"POWERING_ON", "RUNNING"}},
        {STATE_STARTING, STATE_POWEROFF, {"POWERING_ON", "POWERING_OFF", "OFF"}},
        {STATE_RUNNING, STATE_SAVING, {"RUNNING", "SUSPENDING", "SUSPENDED", "SAVING"}},
        {STATE_SAVING, STATE_SAVED, {"SAVING", "SUSPENDED", "POWERING_OFF", "OFF"}},
        {STATE_LIVESNAPSHOTTING, STATE_POWEROFF, {"RUNNING_LS", "POWERING_OFF", "OFF"}},
        {STATE_LIVESNAPSHOTTING, STATE_GURUMEDITATION, {"RUNNING_LS", "GURU_MEDITATION"}},
        {STATE_GURUMEDITATION, STATE_POWEROFF, {"GURU_MEDITATION", "POWERING_OFF", "OFF"}},
        {STATE_RUNNING, STATE_STOPPING, {"RUNNING", "POWERING_OFF"}},
        {STATE_RUNNING, STATE_DELETING_SNAPSHOT_LIVE, {}},
        {STATE_DELETING_SNAPSHOT_PAUSED, STATE_PAUSED, {}},
        {STATE_STOPPING, STATE_POWEROFF, {"POWERING_OFF", "OFF"}},
        {STATE_PAUSED, STATE_ONLINESNAPSHOTTING, {"SUSPENDED", "SAVING"}},
        {STATE_ONLINESNAPSHOTTING, STATE_PAUSED, {"SAVING", "SUSPENDED"}},
        {STATE_RUNNING, STATE_ABORTED, {}},
        {STATE_POWEROFF, STATE_SAVED, {}},
    };
    for (const auto& k : cases) {
        PATH got;
        // vm_state_path yields C strings. Copying them into std::string makes the comparison below
        // look at the characters; comparing the pointers would depend on where the literals are
        // stored.
        for (const char* s : vm_state_path(k.from, k.to)) got.push_back(s);
        EXPECT_EQ(got, k.path) << state_text(k.from) << " -> " << state_text(k.to);
    }
}
