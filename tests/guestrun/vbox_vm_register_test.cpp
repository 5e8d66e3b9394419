// Registration, deregistration, snapshot clean-up and the paths of run()
// against the recording VBoxManage: the exact command lines and the
// decisions taken on the tool's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::FakeVBoxManage;
using fake_vbox::read_text;
using fake_vbox::replay_commands;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// The settings file of the machine "reg_vm" in `slot`, as a stopped run
// leaves it.
void reg_vm_settings_in(const SlotDir& slot) {
    // The folder has to exist before the file is written into it. create_directories accepts a
    // folder that is already there, so a test may prepare the slot in steps.
    std::filesystem::create_directories(slot.file("reg_vm"));
    write_text(slot.file("reg_vm/reg_vm.vbox"), "<VirtualBox/>\n");
}

// Makes `vm` the record of the job whose machine is "reg_vm".
void as_reg_vm(VBOX_VM& vm) {
    // vm_name is left alone: locate_vm() takes it over from job_vm_name, as the test that starts
    // with "something else" there shows. A test that calls deregister_vm() directly has to set
    // vm_name itself.
    vm.job_vm_name = "reg_vm";
    vm.image_filename = "vm_image.vdi";
}

// Fixture for slot 1 with one fully filled record and one fake tool. The table tests that need an
// untouched command trace for each case build their own SlotDir, FakeVBoxManage and VBOX_VM inside
// the loop and use only the set-up of the global state from here.
class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global record outlives a test, so it is emptied before as well as after. The slot
        // number set next is what the expected log text "slot#1" comes from.
        aid.clear();
        aid.slot = 1;
        vm.job_vm_name = "reg_vm";
        vm.vm_name = "reg_vm";
        vm.image_filename = "vm_image.vdi";
        vm.floppy_image_filename = "floppy.img";
        vm.iso_image_filename = "context.iso";
        vm.cache_disk_filename = "cache.vdi";
        vm.vbox_version = "5.2.44";
        vm.os_name = "Linux26";
    }
    void TearDown() override { aid.clear(); }

    // The replay file's lines without the runner's prefix.
    std::vector<std::string> commands() { return replay_commands(slot.path(), true); }
    std::string in_slot(const std::string& name) { return slot.file(name); }

    // This member must stay ahead of the fake and the capture: members are initialised in order of
    // declaration, and both of them take their paths from the slot. Destruction runs the other way
    // round, so the slot goes after its users.
    SlotDir slot;
    FakeVBoxManage fake{slot.path()};
    VBOX_VM vm;
    StderrCapture capture{slot.file("stderr.log")};
};

// One query is asked per row, and three things are compared: the returned number, whether an error
// was logged, and the command trace. Not being registered is an ordinary answer and stays out of
// the log; an answer that cannot be used is logged together with the command and its output.
TEST_F(RegisterTest, RegistrationQueryAnswers) {
    struct Case {
        const char* output;
        int expected;
        bool error_logged;
    };
    // The code in the last row is above the largest int: 0x80004005 is 2147500037, and the cast
    // turns it into -2147467259. The methods return the tool's codes in that negative form, so the
    // expected value goes through the same cast.
    const Case cases[] = {
        {"name=\"reg_vm\"\nVMState=\"poweroff\"\n", 0, false},
        {"VBoxManage: error: Could not find a registered machine named 'reg_vm'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
         ERR_NOT_FOUND, false},
        // Not found counts even when no code came with it.
        {"VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND\n", ERR_NOT_FOUND, false},
        // ... but only from a failed query: a running machine's answer
        // carries values its guest chose.
        {"name=\"reg_vm\"\nGuestAdditionsVersion=\"VBOX_E_OBJECT_NOT_FOUND\"\n", 0, false},
        // An answer without the machine's name line describes no machine of
        // ours: logged, and no answer.
        {"VMState=\"poweroff\"\n", ERR_BAD_FORMAT, true},
        {"name=\"other_vm\"\n", ERR_BAD_FORMAT, true},
        {"VBoxManage: error: Code E_FAIL (0x80004005)\n", static_cast<int>(0x80004005u), true},
    };
    // All rows share the fixture's slot and fake, so the trace grows by one line per row. The
    // count of 7 checked after the loop has to follow the number of rows in the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        fake.set_answer(c.output);
        // A capture of its own for each row keeps the error text of one row from satisfying the
        // check of the next. It is finished before the text is searched.
        StderrCapture inner(slot.file("inner.log"));
        EXPECT_EQ(c.expected, vm.is_registered());
        std::string log = inner.finish();
        EXPECT_EQ(c.error_logged, log.find(" Error in registration for VM: ") != std::string::npos);
        if (c.error_logged) {
            EXPECT_NE(std::string::npos,
                      log.find("\nArguments:\nVBoxManage -q showvminfo \"reg_vm\" --machinereadable \nOutput:\n"));
        }
    }
    // Every query was traced, and only the first attempt made: no retries.
    EXPECT_EQ(std::vector<std::string>(7, "showvminfo \"reg_vm\" --machinereadable "), commands());
}

// is_hdd_registered() has just two answers, so a plain failure such as E_FAIL reads as "not
// registered" here. deregister_stale_vm() does keep the difference and returns the code, which
// FailedDiskQueryIsReturned checks.
TEST_F(RegisterTest, DiskRegistrationQuery) {
    struct Case {
        const char* output;
        bool registered;
    };
    // The first row shows that a disk in use by some other machine still counts as registered: the
    // question is about the medium, not about who holds it. The UUID mismatch row counts as not
    // registered although the registry knows a medium by that path.
    const Case cases[] = {
        {"UUID: 1234\nState: created\nIn use by VMs: other (UUID: 99)\n", true},
        {"VBoxManage: error: Could not find file ... VBOX_E_FILE_ERROR (0x80bb0004)\n", false},
        {"VBOX_E_OBJECT_NOT_FOUND\n", false},
        {"UUID {x} of the medium does not match the value {y} stored in the media registry\n", false},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        fake.set_answer(c.output);
        EXPECT_EQ(c.registered, vm.is_hdd_registered());
    }
    EXPECT_EQ("showhdinfo \"" + in_slot("vm_image.vdi") + "\" ", commands().at(0));
}

TEST_F(RegisterTest, RegisterUsesTheConfigurationInTheSlot) {
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    reg_vm_settings_in(slot);
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());

    // The fixture already sets both names to "reg_vm". Without a different value here, the check
    // below would pass even if register_vm() did not copy job_vm_name into vm_name.
    vm.vm_name = "something else";
    EXPECT_EQ(0, vm.register_vm());
    EXPECT_EQ("reg_vm", vm.vm_name);
    EXPECT_EQ((std::vector<std::string>{"registervm \"" + in_slot("reg_vm/reg_vm.vbox") + "\" "}), commands());
    EXPECT_NE(std::string::npos, capture.finish().find(" Register VM. (reg_vm, slot#1) \n"));
}

// deregister_vm() is compared command by command, in order. The delete_media argument shows up
// only as --delete on the closemedium lines; unregistervm has --delete in both variants. With the
// ISO set-up, the ISO and the cache disk are closed in place of the plain disk image.
TEST_F(RegisterTest, DeregisterCommandsWithAndWithoutMediaDeletion) {
    struct Case {
        const char* name;
        // The rows fill these by position: ISO, cache disk, floppy, then delete_media. All four
        // have the same type, so the compiler does not notice two swapped values.
        bool iso, cache, floppy, delete_media;
        const char* version;
        std::vector<std::string> expected;
    };
    const std::string disk = in_slot("vm_image.vdi");
    const std::string iso = in_slot("context.iso");
    const std::string cache = in_slot("cache.vdi");
    const std::string floppy = in_slot("floppy.img");
    // The last row also covers the version: with 4.2.0 no bandwidthctl command is expected, with
    // 5.2.44 there is one between the snapshot listing and storagectl. The floppy adds a second
    // storagectl and a closemedium of its own.
    const Case cases[] = {
        {"plain disk, delete",
         false,
         false,
         false,
         true,
         "5.2.44",
         {"showvminfo \"reg_vm\" --machinereadable ", "snapshot \"reg_vm\" list ", "bandwidthctl \"reg_vm\" remove \"reg_vm_net\" ",
          "storagectl \"reg_vm\" --name \"Hard Disk Controller\" --remove ", "unregistervm \"reg_vm\" --delete ",
          "closemedium disk \"" + disk + "\" --delete "}},
        {"plain disk, keep",
         false,
         false,
         false,
         false,
         "5.2.44",
         {"showvminfo \"reg_vm\" --machinereadable ", "snapshot \"reg_vm\" list ", "bandwidthctl \"reg_vm\" remove \"reg_vm_net\" ",
          "storagectl \"reg_vm\" --name \"Hard Disk Controller\" --remove ", "unregistervm \"reg_vm\" --delete ",
          "closemedium disk \"" + disk + "\" "}},
        {"ISO, cache and floppy, VirtualBox 4.2.0",
         true,
         true,
         true,
         true,
         "4.2.0",
         {"showvminfo \"reg_vm\" --machinereadable ", "snapshot \"reg_vm\" list ",
          "storagectl \"reg_vm\" --name \"Hard Disk Controller\" --remove ",
          "storagectl \"reg_vm\" --name \"Floppy Controller\" --remove ", "unregistervm \"reg_vm\" --delete ",
          "closemedium dvd \"" + iso + "\" --delete ", "closemedium disk \"" + cache + "\" --delete ",
          "closemedium floppy \"" + floppy + "\" --delete "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new slot for every row starts the trace empty, so the whole list can be compared for
        // equality instead of only its end.
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        // The same file names, now under this case's slot.
        VBOX_VM case_vm;
        case_vm.job_vm_name = case_vm.vm_name = "reg_vm";
        case_vm.image_filename = "vm_image.vdi";
        case_vm.iso_image_filename = "context.iso";
        case_vm.cache_disk_filename = "cache.vdi";
        case_vm.floppy_image_filename = "floppy.img";
        case_vm.enable_isocontextualization = c.iso;
        case_vm.enable_cache_disk = c.cache;
        case_vm.enable_floppyio = c.floppy;
        case_vm.vbox_version = c.version;
        // The machine's settings file is the slot's; every command after
        // that query fails: removal goes on regardless.
        std::filesystem::create_directories(case_slot.file("reg_vm"));
        case_fake.fail_with("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
        case_fake.set_answer(1, fake_vbox::machine_info("reg_vm", case_slot.file("reg_vm/reg_vm.vbox")));
        // The result is 0 although every command after the first query fails. Each command still
        // appears once in the trace, so a failed step neither ends the removal nor is repeated.
        EXPECT_EQ(0, case_vm.deregister_vm(c.delete_media));
        std::vector<std::string> got = replay_commands(case_slot.path(), false);
        std::vector<std::string> expected;
        for (const std::string& line : c.expected) {
            // The trace is read with the runner's prefix here, so the prefix is put in front of
            // each expected line.
            std::string e = "VBoxManage -q " + line;
            // The expected lines were built with the fixture's slot path and are moved to this
            // row's slot. The search starts from the beginning after each replacement, so the loop
            // ends only because the new path does not contain the old one.
            for (size_t pos; (pos = e.find(slot.path())) != std::string::npos;) {
                e.replace(pos, slot.path().size(), case_slot.path());
            }
            expected.push_back(e);
        }
        EXPECT_EQ(expected, got);
    }
}

// The disk query names the holder, and the UUID in its parentheses becomes vm_name: from "old_vm
// (UUID: 5f2c-77aa)" the later commands address "5f2c-77aa". The record keeps that name when the
// method returns.
TEST_F(RegisterTest, StaleDiskOfAForeignMachineRemovesThatMachine) {
    fake.set_output(1, "UUID: 1111\nIn use by VMs:   old_vm (UUID: 5f2c-77aa)\n");
    // An earlier run of this slot left it.
    std::filesystem::create_directories(slot.file("old_vm"));
    // The folder named in this answer has to exist inside the slot. Otherwise the machine counts
    // as somebody else's and is left registered, as RegisterOwnerTest shows for a missing folder.
    fake.set_output(2, fake_vbox::machine_info("old_vm", slot.file("old_vm/old_vm.vbox")));
    EXPECT_EQ(0, vm.deregister_stale_vm());
    EXPECT_EQ("5f2c-77aa", vm.vm_name);
    std::vector<std::string> got = commands();
    // This has to be an ASSERT: it leaves the test before the fixed indexes up to 5 could reach
    // past the end of a shorter list.
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ("showhdinfo \"" + in_slot("vm_image.vdi") + "\" ", got[0]);
    EXPECT_EQ("showvminfo \"5f2c-77aa\" --machinereadable ", got[1]);
    EXPECT_EQ("snapshot \"5f2c-77aa\" list ", got[2]);
    EXPECT_EQ("unregistervm \"5f2c-77aa\" --delete ", got[5]);
    // The media files stay on disk.
    EXPECT_EQ("closemedium disk \"" + in_slot("vm_image.vdi") + "\" ", got.back());
}

// The disk is registered but its answer has no "In use by VMs" line, so there is no machine to
// remove and vm_name stays as it was. What remains is to close every medium the record may have
// left in the registry, without --delete.
TEST_F(RegisterTest, StaleDiskWithoutMachineClosesTheMedia) {
    vm.enable_floppyio = true;
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    // The two closes of ISO and cache disk are retried, the others not.
    fake.fail_with("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    fake.set_answer(1, "UUID: 1111\nState: inaccessible\n");
    // The replacement calls let the retries run without their waiting times. They are set
    // globally, so the nullptr after the call has to be reached before the test ends, or later
    // tests would run with them too.
    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    EXPECT_EQ(0, vm.deregister_stale_vm());
    set_vbox_runner_calls(nullptr);
    EXPECT_EQ("reg_vm", vm.vm_name);
    std::vector<std::string> expected = {"showhdinfo \"" + in_slot("vm_image.vdi") + "\" ",
                                         "closemedium disk \"" + in_slot("vm_image.vdi") + "\" ",
                                         "closemedium floppy \"" + in_slot("floppy.img") + "\" "};
    // Six lines are one attempt and five repeats, since every close fails here. The ISO is given
    // up completely before the cache disk is tried, and neither failure changes the result of 0.
    for (int i = 0; i < 6; ++i) expected.push_back("closemedium dvd \"" + in_slot("context.iso") + "\" ");
    for (int i = 0; i < 6; ++i) expected.push_back("closemedium disk \"" + in_slot("cache.vdi") + "\" ");
    EXPECT_EQ(expected, commands());
}

// When the disk query itself fails, nothing is known about the medium, and the tool's code comes
// back to the caller. Compare the test above, where the query succeeds, later closes fail, and the
// result is 0.
TEST_F(RegisterTest, FailedDiskQueryIsReturned) {
    fake.fail_with("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.deregister_stale_vm());
    set_vbox_runner_calls(nullptr);
}

// The listing puts each parent before its child, with deeper indentation, and marks the current
// snapshot with " *". The last line ends in a newline because a line without one is not read.
const char* const THREE_SNAPSHOTS =
    "   Name: quern_100 (UUID: aaaa-1)\n"
    "      Name: quern_700 (UUID: bbbb-2)\n"
    "         Name: quern_1300 (UUID: cccc-3) *\n";

// Deleting from the end takes children before their parents. The starred entry is passed over
// unless delete_active is set: for the three snapshots above, false gives bbbb-2 then aaaa-1, and
// true puts cccc-3 in front.
TEST_F(RegisterTest, SnapshotCleanupWalksTheListingBackwards) {
    struct Case {
        const char* name;
        const char* listing;
        int list_status;
        bool delete_active;
        std::vector<std::string> deleted;
    };
    const Case cases[] = {
        {"old ones only, the second first", THREE_SNAPSHOTS, 0, false, {"bbbb-2", "aaaa-1"}},
        {"all, the current one included", THREE_SNAPSHOTS, 0, true, {"cccc-3", "bbbb-2", "aaaa-1"}},
        // VirtualBox says so with exit status 1: an answer, not a failure.
        {"none there", "This machine does not have any snapshots\n", 1, false, {}},
        {"none there, all asked", "This machine does not have any snapshots\n", 1, true, {}},
        {"none there, exit status 0", "This machine does not have any snapshots\n", 0, false, {}},
        // The text after the last newline is not a line.
        {"last line without newline", "   Name: a (UUID: u-1)\n   Name: b (UUID: u-2)", 0, true, {"u-1"}},
        {"lines without identifiers are skipped", "header\n   Name: a (UUID: u-1)\n\n", 0, false, {"u-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        // Text and exit status are set separately because the same "does not have any snapshots"
        // text has to be tried with both status 1 and status 0.
        case_fake.set_output(1, c.listing);
        case_fake.set_exit_status(1, c.list_status);
        VBOX_VM case_vm;
        case_vm.vm_name = "snap_vm";
        StderrCapture inner(case_slot.file("inner.log"));
        EXPECT_EQ(0, case_vm.cleanup_snapshots(c.delete_active));
        // This holds for every row, including those with exit status 1: a machine without
        // snapshots must not leave an error in the log.
        EXPECT_EQ(std::string::npos, inner.finish().find("Error in"));
        std::vector<std::string> expected = {"VBoxManage -q snapshot \"snap_vm\" list "};
        for (const std::string& id : c.deleted) {
            expected.push_back("VBoxManage -q snapshot \"snap_vm\" delete \"" + id + "\" ");
        }
        EXPECT_EQ(expected, replay_commands(case_slot.path(), false));
    }
}

TEST_F(RegisterTest, SnapshotCleanupStopsAtTheFirstFailedDelete) {
    fake.set_output(1, THREE_SNAPSHOTS);
    // Call 1 is the listing, so call 2 is the first delete, that of bbbb-2. Its code is returned
    // and aaaa-1 is never tried, which the two-line trace below proves.
    fake.fail_with(2, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    std::string log;
    {
        StderrCapture inner(slot.file("inner.log"));
        EXPECT_EQ(static_cast<int>(0x80004005u), vm.cleanup_snapshots(false));
        log = inner.finish();
    }
    EXPECT_EQ((std::vector<std::string>{"snapshot \"reg_vm\" list ", "snapshot \"reg_vm\" delete \"bbbb-2\" "}),
              commands());
    // Routine clean-up logs its failures.
    EXPECT_NE(std::string::npos, log.find(" Error in delete stale snapshot for VM: "));
}

// The return value is the same for both kinds of clean-up; only the log differs. A caller that
// asks for all snapshots to go gets the failure as the result alone, while the routine clean-up
// also writes the command and its output.
TEST_F(RegisterTest, FailedSnapshotListingIsLoggedOnlyByTheRoutineCleanUp) {
    struct Case {
        const char* output;
        int status;
        int expected;
    };
    // Exit status 2 means the tool did not accept the command line. There is no code in such an
    // output to read, so the result is VBM_COMMAND_REFUSED rather than a value taken from the
    // text.
    const Case cases[] = {
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1, static_cast<int>(0x80004005u)},
        {"VBoxManage: error: Unknown option: --machinereadable\n", 2, VBM_COMMAND_REFUSED},
    };
    for (const Case& c : cases) {
        for (bool delete_active : {false, true}) {
            SCOPED_TRACE(std::string(c.output) + (delete_active ? " all" : " routine"));
            SlotDir case_slot;
            FakeVBoxManage case_fake{case_slot.path()};
            case_fake.set_output(c.output);
            case_fake.set_exit_status(c.status);
            VBOX_VM case_vm;
            case_vm.vm_name = "snap_vm";
            StderrCapture inner(case_slot.file("inner.log"));
            EXPECT_EQ(c.expected, case_vm.cleanup_snapshots(delete_active));
            std::string log = inner.finish();
            EXPECT_EQ(delete_active ? 0 : 1,
                      fake_vbox::count_of(log, "Error in enumerate snapshot(s) for VM: " + std::to_string(c.expected) +
                                                   "\nCommand:\nVBoxManage -q snapshot \"snap_vm\" list \nOutput:\n" +
                                                   c.output));
            // One call means that a failed listing is neither repeated nor followed by any delete.
            EXPECT_EQ(1u, case_fake.call_count());
        }
    }
}

// run() on the situations an earlier run may leave. Each case scripts the
// answers of the tool call by call.
TEST_F(RegisterTest, RunPathsBySituation) {
    const std::string registered = "name=\"reg_vm\"\nVMState=\"poweroff\"\n";
    const std::string not_found = "VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n";
    // The answers are numbered from the first call on, and `later` serves every call after them.
    // Only the beginning of the command sequence is compared, so a row has to list the verbs up to
    // the point where its situation has been decided.
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // call by call
        std::string later;                 // the answer of every later call
        bool config_file;
        bool register_only;
        int expected;
        std::vector<std::string> first_commands;  // the verbs, in order
    };
    // In the foreign machine row the disk query is answered twice: once to see that the disk is
    // registered, once by the stale clean-up that looks for its holder. The fourth answer then
    // places that machine in this slot, which allows its removal before createvm. In the last row
    // registervm fails and its own code becomes the result of run().
    const Case cases[] = {
        {"registered, register only", {registered}, "", false, true, ERR_FOPEN, {"showvminfo"}},
        {"configuration in the slot", {not_found}, "", true, true, ERR_FOPEN, {"showvminfo", "registervm"}},
        {"nothing anywhere",
         {not_found, "VBOX_E_FILE_ERROR (0x80bb0004)\n"},
         "",
         false,
         true,
         ERR_FOPEN,
         {"showvminfo", "showhdinfo", "createvm"}},
        {"disk held by a foreign machine",
         {not_found, "In use by VMs: x (UUID: f-1)\n", "In use by VMs: x (UUID: f-1)\n",
          fake_vbox::machine_info("x", "SLOT/x.vbox")},
         "",
         false,
         true,
         ERR_FOPEN,
         {"showvminfo", "showhdinfo", "showhdinfo", "showvminfo", "snapshot", "bandwidthctl", "storagectl", "unregistervm",
          "closemedium", "createvm"}},
        {"failed registration",
         {not_found},
         "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)\n",
         true,
         false,
         static_cast<int>(0x80bb000cu),
         {"showvminfo", "registervm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        case_fake.set_answer(c.later);
        for (size_t i = 0; i < c.answers.size(); ++i) {
            std::string answer = c.answers[i];
            // The slot's path is known only now, so the table carries the mark SLOT in its place.
            for (size_t pos; (pos = answer.find("SLOT")) != std::string::npos;) {
                answer.replace(pos, 4, case_slot.path());
            }
            case_fake.set_answer(static_cast<int>(i + 1), answer);
        }
        if (c.config_file) {
            reg_vm_settings_in(case_slot);
        }
        VBOX_VM case_vm;
        as_reg_vm(case_vm);
        case_vm.os_name = "Linux26";
        case_vm.vbox_version = "5.2.44";
        case_vm.register_only = c.register_only;
        set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
        EXPECT_EQ(c.expected, case_vm.run(false));
        // The reset comes before the first ASSERT below. An ASSERT that fails leaves the test at
        // once and would otherwise leave the replacement calls in force.
        set_vbox_runner_calls(nullptr);
        std::vector<std::vector<std::string>> calls = case_fake.calls();
        // More calls than listed are allowed; fewer would make the indexing below run past the
        // end.
        ASSERT_GE(calls.size(), c.first_commands.size());
        for (size_t i = 0; i < c.first_commands.size(); ++i) {
            ASSERT_GE(calls[i].size(), 2u);
            // Entry 0 of a call is the -q option, so the verb is entry 1. The call number in the
            // message counts from 1, like the numbers given to the fake.
            EXPECT_EQ(c.first_commands[i], calls[i][1]) << "call " << i + 1;
        }
        // A machine that is only to be registered must not be started, whichever way it was found
        // or made.
        if (c.register_only && c.expected == ERR_FOPEN) {
            for (const auto& call : calls) EXPECT_NE("startvm", call.at(1));
        }
    }
}

// locate_vm(), run() and remove_unfinished_vm() must all stop at VM_STATE_UNANSWERED when the
// first query gives no usable answer. Neither "registered" nor "not registered" may be assumed
// from it, because the one leads to using the machine and the other to creating or removing one.
TEST_F(RegisterTest, RegistrationQueryWithoutAnAnswerBuildsNothing) {
    // Going on "as if registered" after such an answer ended the task for
    // good at the first command that found the machine missing.
    struct Case {
        const char* name;
        const char* output;
        int status;
    };
    const Case cases[] = {
        {"failed", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1},
        {"session locked", "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n", 1},
        {"no machine description", "VMState=\"poweroff\"\n", 0},
        {"refused", "VBoxManage: error: Unknown option: --machinereadable\n", 2},
    };
    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        case_fake.set_output(c.output);
        case_fake.set_exit_status(c.status);
        // With a settings file in the slot, an answer wrongly taken for "not found" would lead to
        // registervm in locate_vm() and to deleted files in remove_unfinished_vm(). Both would be
        // seen below.
        reg_vm_settings_in(case_slot);
        VBOX_VM case_vm;
        as_reg_vm(case_vm);
        StderrCapture inner(case_slot.file("inner.log"));
        // Starting with true shows that locate_vm() resets the flag even when it returns early.
        bool found = true;
        EXPECT_EQ(VM_STATE_UNANSWERED, case_vm.locate_vm(found));
        EXPECT_FALSE(found);
        EXPECT_EQ(VM_STATE_UNANSWERED, case_vm.run(false));
        EXPECT_EQ(VM_STATE_UNANSWERED, case_vm.remove_unfinished_vm());
        inner.finish();
        // Only queries: nothing registered, created or removed.
        for (const auto& call : case_fake.calls()) EXPECT_EQ("showvminfo", call.at(1));
        EXPECT_TRUE(std::filesystem::exists(case_slot.file("reg_vm/reg_vm.vbox")));
    }
    set_vbox_runner_calls(nullptr);
}

TEST_F(RegisterTest, LocateFindsOrLeavesTheCreationToTheCaller) {
    const std::string registered = "name=\"reg_vm\"\nVMState=\"poweroff\"\n";
    const std::string not_found = "VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n";
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        bool config_file;
        bool found;
        std::vector<std::string> verbs;
    };
    // The empty second answer lets registervm succeed, which counts as found. In the last row the
    // disk is unknown as well, so the method ends with 0 and found false, and no createvm appears.
    const Case cases[] = {
        {"registered", {registered}, false, true, {"showvminfo"}},
        {"settings file in the slot", {not_found, ""}, true, true, {"showvminfo", "registervm"}},
        {"nothing", {not_found, "VBOX_E_FILE_ERROR (0x80bb0004)\n"}, false, false, {"showvminfo", "showhdinfo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        for (size_t i = 0; i < c.answers.size(); ++i) case_fake.set_answer(static_cast<int>(i + 1), c.answers[i]);
        if (c.config_file) {
            reg_vm_settings_in(case_slot);
        }
        VBOX_VM case_vm;
        as_reg_vm(case_vm);
        case_vm.vm_name = "something else";
        // The flag starts with the opposite of the expected value, so a path that forgets to set
        // it fails the test.
        bool found = !c.found;
        StderrCapture inner(case_slot.file("inner.log"));
        EXPECT_EQ(0, case_vm.locate_vm(found));
        inner.finish();
        EXPECT_EQ(c.found, found);
        EXPECT_EQ("reg_vm", case_vm.vm_name);
        std::vector<std::string> verbs;
        for (const auto& call : case_fake.calls()) verbs.push_back(call.at(1));
        EXPECT_EQ(c.verbs, verbs);
    }
}

// A creation cut short may have got as far as a registered machine or only as far as its settings
// file. In both cases the .vbox file and its -prev copy have to go, so that the next run does not
// register a half-built machine from them, while the disk image stays.
TEST_F(RegisterTest, UnfinishedCreationIsRemovedWithItsSettingsFile) {
    struct Case {
        const char* name;
        const char* query;
        std::vector<std::string> verbs;
    };
    // The first showvminfo asks whether the machine is registered, the second where its settings
    // file is. In the second row the query is the only command, so the files there are deleted by
    // the method itself and not by the tool.
    const Case cases[] = {
        // Registered: taken out of VirtualBox, the media files kept.
        {"registered",
         "name=\"reg_vm\"\n",
         {"showvminfo", "showvminfo", "snapshot", "bandwidthctl", "storagectl", "unregistervm", "closemedium"}},
        // Killed between writing the settings file and registering it.
        {"only the settings file", "VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", {"showvminfo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        case_fake.set_answer(1, c.query);
        case_fake.set_answer(2, fake_vbox::machine_info("reg_vm", case_slot.file("reg_vm/reg_vm.vbox")));
        std::filesystem::create_directories(case_slot.file("reg_vm/Logs"));
        for (const char* file : {"reg_vm/reg_vm.vbox", "reg_vm/reg_vm.vbox-prev", "vm_image.vdi"}) {
            write_text(case_slot.file(file), "x\n");
        }
        VBOX_VM case_vm;
        as_reg_vm(case_vm);
        case_vm.vbox_version = "7.0.20";
        StderrCapture inner(case_slot.file("inner.log"));
        EXPECT_EQ(0, case_vm.remove_unfinished_vm());
        inner.finish();
        std::vector<std::string> verbs;
        for (const auto& call : case_fake.calls()) verbs.push_back(call.at(1));
        EXPECT_EQ(c.verbs, verbs);
        EXPECT_FALSE(std::filesystem::exists(case_slot.file("reg_vm/reg_vm.vbox")));
        EXPECT_FALSE(std::filesystem::exists(case_slot.file("reg_vm/reg_vm.vbox-prev")));
        EXPECT_TRUE(std::filesystem::exists(case_slot.file("vm_image.vdi")));
        for (const std::string& command : replay_commands(case_slot.path(), true)) {
            if (command.rfind("closemedium", 0) == 0) {
                EXPECT_EQ(std::string::npos, command.find("--delete")) << command;
            }
        }
    }
}

// current_snapshot() goes by the star and not by the position in the listing. No snapshots and no
// starred one both give an empty name with result 0; only a failed listing gives an error, and
// only that is logged.
TEST_F(RegisterTest, CurrentSnapshotFromTheListing) {
    struct Case {
        const char* name;
        const char* listing;
        int status;
        int expected;
        const char* current;
    };
    const Case cases[] = {
        {"the last one current", THREE_SNAPSHOTS, 0, 0, "quern_1300"},
        // After a restore of an older one, the current one is not the last.
        {"one in the middle current", "   Name: quern_100 (UUID: aaaa-1) *\n      Name: quern_700 (UUID: bbbb-2)\n", 0,
         0, "quern_100"},
        {"real VirtualBox", nullptr, 0, 0, "CLEAN"},
        {"none", "This machine does not have any snapshots\n", 1, 0, ""},
        {"listed, none current", "   Name: quern_100 (UUID: aaaa-1)\n", 0, 0, ""},
        {"failed", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1, static_cast<int>(0x80004005u), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        // A null listing stands for the recorded sample file, whose starred entry is "CLEAN".
        case_fake.set_output(c.listing ? std::string(c.listing)
                                       : fake_vbox::vbox_sample("snapshot_list_one_current.txt"));
        case_fake.set_exit_status(c.status);
        VBOX_VM case_vm;
        case_vm.vm_name = "snap_vm";
        // The old text must be gone after every path, including the failed one, so a caller cannot
        // go on with a name from an earlier call.
        std::string name = "left over";
        StderrCapture inner(case_slot.file("inner.log"));
        EXPECT_EQ(c.expected, case_vm.current_snapshot(name));
        std::string log = inner.finish();
        EXPECT_EQ(c.current, name);
        EXPECT_EQ(c.expected != 0, log.find("Error in enumerate snapshot(s)") != std::string::npos) << log;
        EXPECT_EQ(1u, case_fake.call_count());
    }
}

// The snapshot is restored only after the running machine has been switched off, and the start
// comes last. The process number is read from VBox.log: "Process ID: 999999" ends up in vm_pid.
TEST_F(RegisterTest, RunPowersOffARunningMachineAndRestoresTheSnapshot) {
    std::filesystem::create_directories(slot.file("reg_vm/Logs"));
    write_text(slot.file("reg_vm/Logs/VBox.log"), "00:00:00.000 Process ID: 999999\n");
    // The numbered answers follow the calls of run(): registration query, state poll, power-off.
    // The poll uses up number 2 although it leaves no line in the trace, so numbering the answers
    // by the trace would shift them.
    fake.set_output(1, "name=\"reg_vm\"\n");
    fake.set_output(2, "name=\"reg_vm\"\nVMState=\"running\"\n");  // the poll of run()
    fake.set_output(3, "");                                        // poweroff
    fake.set_output("name=\"reg_vm\"\nVMState=\"poweroff\"\n");    // later polls, restore, start
    EXPECT_EQ(0, vm.run(true));
    EXPECT_EQ(999999, vm.vm_pid);
    std::vector<std::string> got = commands();
    // The polls are not traced.
    EXPECT_EQ((std::vector<std::string>{"showvminfo \"reg_vm\" --machinereadable ", "controlvm \"reg_vm\" poweroff",
                                        "snapshot \"reg_vm\" restorecurrent ", "startvm \"reg_vm\" --type headless"}),
              got);
}

}  // namespace

namespace {

// Two tries of one job under one VirtualBox home share the VM name: the
// second try's clean-up must not remove the first one's machine. What the
// settings-file query says decides for every removal of a machine.
TEST(RegisterOwnerTest, MachineOutsideTheSlotIsLeft) {
    struct Case {
        const char* name;
        std::string answer;  // of the settings-file query; SLOT and OTHER replaced
        bool removed;
        const char* logged;  // a text of the log line, or ""
    };
    // The decision rests on the folder the path really leads to. "inner" resolves to a folder
    // inside the slot and is accepted; "outer" begins with the slot's path but resolves into the
    // other slot and is refused. SLOTx shows that sharing the first characters is not enough. A
    // machine reported as not registered may go through the removal, but a query that fails or
    // names no file stops it.
    const Case cases[] = {
        {"in the slot", fake_vbox::machine_info("reg_vm", "SLOT/reg_vm/reg_vm.vbox"), true, ""},
        {"in the slot through a link inside it", fake_vbox::machine_info("reg_vm", "SLOT/inner/reg_vm.vbox"), true,
         ""},
        {"not registered", "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", true, ""},
        {"another slot", fake_vbox::machine_info("reg_vm", "OTHER/reg_vm/reg_vm.vbox"), false, "is not in this slot"},
        {"a link in the slot to another slot", fake_vbox::machine_info("reg_vm", "SLOT/outer/reg_vm.vbox"), false,
         "is not in this slot"},
        {"up and out of the slot", fake_vbox::machine_info("reg_vm", "SLOT/../OTHERNAME/reg_vm/reg_vm.vbox"), false,
         "is not in this slot"},
        {"a folder that does not exist", fake_vbox::machine_info("reg_vm", "SLOT/gone/reg_vm.vbox"), false,
         "is not in this slot"},
        {"a slot whose name begins the same", fake_vbox::machine_info("reg_vm", "SLOTx/reg_vm.vbox"), false,
         "is not in this slot"},
        {"no settings file named", "name=\"reg_vm\"\nVMState=\"poweroff\"\n", false, "did not say where"},
        {"query failed", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", false, "did not say where"},
    };
    // The operations that remove the job's machine or a foreign one.
    enum Op { DEREGISTER, CLEANUP, STALE_DISK, UNFINISHED };
    // Four operations with ten rows each, less the three removing rows skipped for cleanup(), make
    // 37 runs. Each has two slots of its own, so neither links nor traces carry over.
    for (Op op : {DEREGISTER, CLEANUP, STALE_DISK, UNFINISHED}) {
        for (const Case& c : cases) {
            // cleanup()'s removal ends in its 5 s pause; the paths it shares
            // with deregister_vm() are covered by that one.
            if (op == CLEANUP && c.removed) continue;
            SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(op));
            SlotDir other;
            SlotDir slot;
            std::filesystem::create_directories(other.file("reg_vm"));
            std::filesystem::create_directories(slot.file("reg_vm"));
            std::filesystem::create_directories(slot.file("real_inner"));
            std::filesystem::create_directory_symlink(slot.file("real_inner"), slot.file("inner"));
            std::filesystem::create_directory_symlink(other.file("reg_vm"), slot.file("outer"));
            // This folder has to exist. Otherwise its row would be refused for the missing folder,
            // and the comparison of similar names would not be tested.
            std::filesystem::create_directories(slot.path() + "x");
            std::string answer = c.answer;
            const std::string other_name = std::filesystem::path(other.path()).filename().string();
            // OTHERNAME has to be replaced before OTHER, which is its beginning. The other way
            // round, "OTHERNAME" would become the other slot's full path followed by "NAME".
            for (auto [mark, value] : {std::pair<std::string, std::string>{"OTHERNAME", other_name},
                                       {"OTHER", other.path()},
                                       {"SLOT", slot.path()}}) {
                for (size_t pos; (pos = answer.find(mark)) != std::string::npos;) answer.replace(pos, mark.size(), value);
            }
            FakeVBoxManage fake{slot.path()};
            // Every other call finds the machine off.
            fake.set_answer(fake_vbox::machine_info("reg_vm", slot.file("reg_vm/reg_vm.vbox")));
            // The number of the call that asks for the settings file. It is the first for
            // deregister_vm() and cleanup(); the stale clean-up asks about the disk before it, and
            // the unfinished one asks whether the machine is registered.
            int query_call = 1;
            if (op == STALE_DISK) {
                fake.set_answer(1, "UUID: 1111\nIn use by VMs:   reg_vm (UUID: 5f2c-77aa)\n");
                query_call = 2;
            } else if (op == UNFINISHED) {
                fake.set_answer(1, "name=\"reg_vm\"\n");
                query_call = 2;
            }
            fake.set_answer(query_call, answer);
            VBOX_VM vm;
            as_reg_vm(vm);
            vm.vm_name = "reg_vm";
            vm.vbox_version = "7.0.20";
            // With the machine marked as running, a removal that did not stop at the query would
            // have a reason to send a power-off, and the count of calls below would show it.
            vm.online = true;  // as the last poll saw it
            write_text(slot.file("vm_image.vdi"), "x\n");
            StderrCapture err(slot.file("stderr.log"));
            // Leaving a machine alone is not an error: the three operations whose result is
            // checked return 0 for refused and removed machines alike. The difference is visible
            // only in the calls and the log.
            switch (op) {
                case DEREGISTER:
                    EXPECT_EQ(0, vm.deregister_vm(true));
                    break;
                case CLEANUP:
                    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
                    vm.cleanup();
                    set_vbox_runner_calls(nullptr);
                    break;
                case STALE_DISK:
                    EXPECT_EQ(0, vm.deregister_stale_vm());
                    break;
                case UNFINISHED:
                    EXPECT_EQ(0, vm.remove_unfinished_vm());
                    break;
            }
            std::string log = err.finish();
            std::vector<std::string> verbs;
            for (const auto& call : fake.calls()) verbs.push_back(call.at(1));
            // The settings-file query is the last call allowed for a refused machine, so its
            // number is also the total: 1, or 2 when another query comes before it. Not even a
            // closemedium may follow.
            const size_t queries = static_cast<size_t>(query_call);
            if (c.removed) {
                EXPECT_GT(verbs.size(), queries);
                EXPECT_NE(verbs.end(), std::find(verbs.begin(), verbs.end(), "unregistervm"));
            } else {
                // Nothing but the queries: no power-off, no removal.
                EXPECT_EQ(queries, verbs.size());
                EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
            }
            EXPECT_TRUE(std::filesystem::exists(other.file("reg_vm")));
        }
    }
}

}  // namespace
