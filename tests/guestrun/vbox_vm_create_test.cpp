// create_vm() against the recording VBoxManage: the exact command lines for
// each kind of job, the hardware-acceleration decision with its messages and
// refusals, and the values created on the way (ports, floppy channel).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/floppyio.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::FakeVBoxManage;
using fake_vbox::read_text;
using fake_vbox::replay_commands;
using fake_vbox::SlotDir;
using fake_vbox::split_lines;
using fake_vbox::StderrCapture;

namespace {

// What every listing of the fake says: "list extpacks" then finds the pack,
// and no line holds a result code, so every command succeeds.
const char* const EXTPACK_LISTING =
    "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n";

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// The fields of the job every case starts from.
void set_base_job(VBOX_VM& vm) {
    // These values reappear literally in FIXED_COMMANDS and in the expected log lines ("--cpus 2",
    // "512MB", "vm_image.vdi"), so a change here has to be made there as well.
    vm.job_vm_name = "quern_test_vm";
    vm.vm_description = "job of the test";
    vm.os_name = "Linux26";
    vm.vm_cpu_count = "2";
    vm.memory_size_mb = "512";
    vm.image_filename = "vm_image.vdi";
    // Lies above the version limits the tests probe, so the base job gets a bandwidth group (from
    // 4.2.1 on) and, with a SATA controller, the option --portcount (from 4.3.0 on).
    vm.vbox_version = "5.2.44r139111";
}

// Expected replay lines: the runner's prefix added, {slot}, {pf} and {rd}
// filled in from the slot and the record.
std::vector<std::string> expand(std::vector<std::string> lines, const std::string& slot_path, const VBOX_VM& vm) {
    // Works on its own copy of the lines. Call it after create_vm(): the ports are read from `vm`
    // here, and those chosen during creation are not in the record before. With rd_host_port 5901,
    // "--vrdeport {rd}" becomes "--vrdeport 5901".
    for (std::string& line : lines) {
        line = "VBoxManage -q " + line;
        replace_all(line, "{slot}", slot_path);
        replace_all(line, "{pf}", std::to_string(vm.pf_host_port));
        replace_all(line, "{rd}", std::to_string(vm.rd_host_port));
    }
    return lines;
}

// Gives each test a slot directory, a recording VBoxManage, and a machine holding the base job on
// a capable host with a new client. A test changes `vm`, `fake` or `aid`, calls create(), then
// checks the result, the commands and the log. Tests that loop over cases build a slot, fake and
// machine for each case and share only `aid` with the fixture.
class CreateVmTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.set_output(EXTPACK_LISTING);
        // `aid` lives outside the fixture, so it is cleared before the fields are set and again in
        // TearDown; otherwise one test's client version or CPU features would reach the next.
        aid.clear();
        // The slot number shows up in the log as "slot#3", which LogLinesOfACreation expects.
        aid.slot = 3;
        // Client 7.5.0 together with "vmx" below keeps the acceleration decision silent: no
        // message and no --hwvirtex command, so the expected sequences need not mention either.
        aid.major_version = 7;
        aid.minor_version = 5;
        aid.release = 0;
        strcpy(aid.host_info.p_features, "fpu vme sse2 vmx");
        set_base_job(vm);
    }
    void TearDown() override { aid.clear(); }

    // Runs create_vm and returns its result; `commands` gets the replay
    // file's lines, `log` what was written to standard error.
    int create(std::vector<std::string>& commands, std::string* log = nullptr) {
        // Capturing starts just before create_vm() and ends right after it, so `log` holds the
        // output of that call alone. Log and commands are handed out on failure too, which lets
        // tests of refused creations examine how far it came.
        StderrCapture capture(slot.file("stderr.log"));
        int retval = vm.create_vm();
        std::string text = capture.finish();
        if (log) *log = text;
        // With false the lines keep their "VBoxManage -q " prefix, matching what expand() adds;
        // SataPortOptionByVersion passes true and compares without it.
        commands = replay_commands(slot.path(), false);
        return retval;
    }

    // Must stay declared before `fake`: members are initialised in declaration order, and the fake
    // is built from this slot's path.
    SlotDir slot;
    FakeVBoxManage fake{slot.path()};
    VBOX_VM vm;
};

// The thirteen commands every creation begins with.
const std::vector<std::string> FIXED_COMMANDS = {
    "createvm --name \"quern_test_vm\" --basefolder \"{slot}\" --ostype \"Linux26\" --register",
    "modifyvm \"quern_test_vm\" --description \"job of the test\" ",
    "modifyvm \"quern_test_vm\" --cpus 2 ",
    "modifyvm \"quern_test_vm\" --memory 512 ",
    "modifyvm \"quern_test_vm\" --acpi on --ioapic on ",
    "modifyvm \"quern_test_vm\" --boot1 disk --boot2 none --boot3 none --boot4 none ",
    "modifyvm \"quern_test_vm\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
    "modifyvm \"quern_test_vm\" --usb off ",
    "modifyvm \"quern_test_vm\" --uart1 off --uart2 off ",
    "modifyvm \"quern_test_vm\" --lpt1 off --lpt2 off ",
    "modifyvm \"quern_test_vm\" --audio none ",
    "modifyvm \"quern_test_vm\" --clipboard disabled ",
    "modifyvm \"quern_test_vm\" --draganddrop disabled ",
};

// The result still holds placeholders such as {slot}, so it goes through expand() before a
// comparison. A command added to the fixed list also shifts the numbers written out elsewhere: the
// 13 in HardwareAccelerationDecision and the call numbers 2 and 8 in QuietStepsDoNotStopCreation.
std::vector<std::string> with_fixed(std::vector<std::string> tail) {
    std::vector<std::string> all = FIXED_COMMANDS;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

// Lines are compared whole, so the trailing blank counts. For SATA the port option follows that
// blank and has none after it.
const char* const IDE_CONTROLLER =
    "storagectl \"quern_test_vm\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" "
    "--hostiocache off ";
const char* const FIXED_DISK =
    "storageattach \"quern_test_vm\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
    "--setuuid \"\" --medium \"{slot}/vm_image.vdi\" ";
// The group is named after the machine with "_net" added, and the limit is the default that the
// log reports as 1024GB.
const char* const BANDWIDTH_GROUP =
    "bandwidthctl \"quern_test_vm\" add \"quern_test_vm_net\" --type network --limit 1024G ";

// Compares the complete command list of each job, so a command that is missing, extra or out of
// order fails the case. The optional parts follow a fixed order: controllers, disks, bandwidth
// group, then whatever the job's settings add.
TEST_F(CreateVmTest, CommandSequencesByJobSettings) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; they
        // change only the machine passed to them.
        void (*configure)(VBOX_VM& vm);
        std::vector<std::string> tail;  // commands after the fixed thirteen
    };
    const Case cases[] = {
        {"defaults", [](VBOX_VM&) {}, {IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP}},
        {"sata with ISO and cache disk",
         [](VBOX_VM& vm) {
             // With both extras the controller gets 3 ports: the ISO sits on port 1, and the cache
             // disk takes port 0 in place of vm_image.vdi. The ISO alone gives 2 ports, neither
             // gives 1.
             vm.vm_disk_controller_type = "sata";
             vm.vm_disk_controller_model = "IntelAHCI";
             vm.enable_isocontextualization = true;
             vm.enable_cache_disk = true;
             vm.iso_image_filename = "context.iso";
             vm.cache_disk_filename = "cache.vdi";
         },
         {"storagectl \"quern_test_vm\" --name \"Hard Disk Controller\" --add \"sata\" --controller \"IntelAHCI\" "
          "--hostiocache off --portcount 3",
          "storageattach \"quern_test_vm\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
          "dvddrive --medium \"{slot}/context.iso\" ",
          "storageattach \"quern_test_vm\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
          "--setuuid \"\" --medium \"{slot}/cache.vdi\" ",
          BANDWIDTH_GROUP}},
        {"SATA with ISO only",
         [](VBOX_VM& vm) {
             // The upper-case spelling is recognised and passed on unchanged. With an ISO but no
             // cache disk nothing is attached to port 0, so the FIXED_DISK line is absent from
             // this tail.
             vm.vm_disk_controller_type = "SATA";
             vm.enable_isocontextualization = true;
             vm.iso_image_filename = "context.iso";
         },
         {"storagectl \"quern_test_vm\" --name \"Hard Disk Controller\" --add \"SATA\" --controller \"PIIX4\" "
          "--hostiocache off --portcount 2",
          "storageattach \"quern_test_vm\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
          "dvddrive --medium \"{slot}/context.iso\" ",
          BANDWIDTH_GROUP}},
        {"sata with cache disk but no ISO",
         [](VBOX_VM& vm) {
             // The cache disk setting has no effect unless the ISO is enabled too: the port count
             // stays 1 and the ordinary image is attached.
             vm.vm_disk_controller_type = "sata";
             vm.enable_cache_disk = true;
         },
         {"storagectl \"quern_test_vm\" --name \"Hard Disk Controller\" --add \"sata\" --controller \"PIIX4\" "
          "--hostiocache off --portcount 1",
          FIXED_DISK, BANDWIDTH_GROUP}},
        {"Sata is not a SATA spelling",
         [](VBOX_VM& vm) { vm.vm_disk_controller_type = "Sata"; },
         {"storagectl \"quern_test_vm\" --name \"Hard Disk Controller\" --add \"Sata\" --controller \"PIIX4\" "
          "--hostiocache off ",
          FIXED_DISK, BANDWIDTH_GROUP}},
        {"floppy",
         [](VBOX_VM& vm) {
             // The floppy controller is added straight after the disk controller, but its image is
             // attached last, after the bandwidth group.
             vm.enable_floppyio = true;
             vm.floppy_image_filename = "floppy.img";
         },
         {IDE_CONTROLLER, "storagectl \"quern_test_vm\" --name \"Floppy Controller\" --add floppy ", FIXED_DISK,
          BANDWIDTH_GROUP,
          "storageattach \"quern_test_vm\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium "
          "\"{slot}/floppy.img\" "}},
        {"network with forwards, loopback and remote",
         [](VBOX_VM& vm) {
             vm.enable_network = true;
             vm.pf_guest_port = 80;
             vm.port_forwards.push_back({2222, 22, false});
             vm.port_forwards.push_back({8888, 8080, true});
         },
         {IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP, "modifyvm \"quern_test_vm\" --cableconnected1 on ",
          // A name of its own for each rule: VirtualBox refuses a repeated one.
          "modifyvm \"quern_test_vm\" --natpf1 \"guestrun,tcp,127.0.0.1,2222,,22\" ",
          "modifyvm \"quern_test_vm\" --natpf1 \"guestrun_2,tcp,,8888,,8080\" ",
          "modifyvm \"quern_test_vm\" --natpf1 \"guestrun_3,tcp,127.0.0.1,{pf},,80\" "}},
        {"network with a host port restored from a checkpoint",
         [](VBOX_VM& vm) {
             // A host port that is already set is kept, so 40123 appears literally in the rule. As
             // the only forward it gets the plain name "guestrun" without a number.
             vm.enable_network = true;
             vm.pf_guest_port = 80;
             vm.pf_host_port = 40123;
         },
         {IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP, "modifyvm \"quern_test_vm\" --cableconnected1 on ",
          "modifyvm \"quern_test_vm\" --natpf1 \"guestrun,tcp,127.0.0.1,40123,,80\" "}},
        {"guest port ignored without network",
         [](VBOX_VM& vm) { vm.pf_guest_port = 80; },
         {IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP}},
        {"remote desktop with the extension pack",
         [](VBOX_VM& vm) { vm.enable_remotedesktop = true; },
         {IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP, "list extpacks",
          "modifyvm \"quern_test_vm\" --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype "
          "null --vrdeport {rd} --vrdeaddress 127.0.0.1 "}},
        {"shared directory",
         [](VBOX_VM& vm) { vm.enable_shared_directory = true; },
         {IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP,
          "sharedfolder add \"quern_test_vm\" --name \"shared\" --hostpath \"{slot}/shared\""}},
        {"VirtualBox 4.2.0 gets no bandwidth group",
         [](VBOX_VM& vm) { vm.vbox_version = "4.2.0"; },
         {IDE_CONTROLLER, FIXED_DISK}},
        {"VirtualBox 4.2.1 gets one",
         [](VBOX_VM& vm) { vm.vbox_version = "4.2.1"; },
         {IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP}},
        {"an unparsable version gets none",
         [](VBOX_VM& vm) { vm.vbox_version = "unknown"; },
         {IDE_CONTROLLER, FIXED_DISK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A slot of its own keeps one case's replay file from running into the next.
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        case_fake.set_output(EXTPACK_LISTING);
        VBOX_VM case_vm;
        set_base_job(case_vm);
        // Runs after set_base_job() so that the case's values replace the base ones.
        c.configure(case_vm);

        StderrCapture capture(case_slot.file("stderr.log"));
        EXPECT_EQ(0, case_vm.create_vm());
        capture.finish();
        EXPECT_EQ(expand(with_fixed(c.tail), case_slot.path(), case_vm), replay_commands(case_slot.path(), false));
        // create_vm() takes the machine's working name from the job.
        EXPECT_EQ(case_vm.job_vm_name, case_vm.vm_name);
    }
}

// VirtualBox 4.3.0 renamed the SATA port option and refuses the old name,
// with a usage error and no result code.
TEST_F(CreateVmTest, SataPortOptionByVersion) {
    // The limit lies at 4.3.0: 4.2.36 still gets the old option. A version that cannot be parsed
    // counts as new here, whereas for the bandwidth group it counts as too old.
    struct Case {
        const char* version;
        const char* option;
    };
    const Case cases[] = {
        {"4.2.36r118407", "--sataportcount 1"},
        {"4.3.0r89960", "--portcount 1"},
        {"7.1.4r165100", "--portcount 1"},
        // Every release of the last decade knows only the new name.
        {"unknown", "--portcount 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        VBOX_VM case_vm;
        set_base_job(case_vm);
        case_vm.vbox_version = c.version;
        case_vm.vm_disk_controller_type = "sata";
        StderrCapture capture(case_slot.file("stderr.log"));
        EXPECT_EQ(0, case_vm.create_vm());
        capture.finish();
        std::vector<std::string> commands = replay_commands(case_slot.path(), true);
        // Stops the case before the index below could run past the end. Index 13, the size of the
        // fixed list, is the first command after it, the storage controller.
        ASSERT_GT(commands.size(), FIXED_COMMANDS.size());
        EXPECT_EQ(std::string("storagectl \"quern_test_vm\" --name \"Hard Disk Controller\" --add \"sata\" ") +
                      "--controller \"PIIX4\" --hostiocache off " + c.option,
                  commands[FIXED_COMMANDS.size()]);
    }
}

// Shows that the chosen port is stored in two places that must agree: pf_host_port, and an entry
// that create_vm() itself adds to port_forwards, which was empty before.
TEST_F(CreateVmTest, ForwardForTheGuestPortGetsAFreeHostPort) {
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    std::vector<std::string> commands;
    ASSERT_EQ(0, create(commands));
    EXPECT_GT(vm.pf_host_port, 0);
    ASSERT_EQ(1u, vm.port_forwards.size());
    EXPECT_EQ(vm.pf_host_port, vm.port_forwards[0].host_port);
    EXPECT_EQ(80, vm.port_forwards[0].guest_port);
    EXPECT_FALSE(vm.port_forwards[0].is_remote);
    EXPECT_FALSE(vm.network_suspended);
}

// A missing pack does not fail the creation. "list extpacks" is the last command, no --vrde
// command follows it, and the port set beforehand stays 5901.
TEST_F(CreateVmTest, RemoteDesktopWithoutExtensionPackIsSkipped) {
    fake.set_output("Extension Packs: 0\n");
    vm.enable_remotedesktop = true;
    vm.rd_host_port = 5901;
    std::vector<std::string> commands;
    std::string log;
    ASSERT_EQ(0, create(commands, &log));
    EXPECT_EQ(5901, vm.rd_host_port);
    EXPECT_NE(std::string::npos, log.find(" Required extension pack not installed, remote desktop not enabled.\n"));
    EXPECT_EQ(expand(with_fixed({IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP, "list extpacks"}), slot.path(), vm),
              commands);
}

TEST_F(CreateVmTest, FloppyChannelIsCreatedAndOwned) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    std::vector<std::string> commands;
    ASSERT_EQ(0, create(commands));
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(nullptr, vm.floppy);
    EXPECT_TRUE(vm.floppy->ready());
    EXPECT_EQ(28672u, read_text(slot.file("floppy.img")).size());
}

TEST_F(CreateVmTest, FloppyImageThatCannotBeCreatedFails) {
    vm.enable_floppyio = true;
    // The parent directory does not exist in the fresh slot, so the image file cannot be created.
    vm.floppy_image_filename = "no_such_dir/floppy.img";
    std::vector<std::string> commands;
    std::string log;
    EXPECT_EQ(ERR_FWRITE, create(commands, &log));
    EXPECT_NE(std::string::npos, log.find(" Creating virtual floppy image failed.\n"));
    EXPECT_NE(std::string::npos, log.find(" Error Code '"));
    ASSERT_NE(nullptr, vm.floppy);  // owned even when not ready
}

// Checks for each host and client both the exact set of messages and the resulting command. From
// client 7.2.17 on, missing extensions, a hypervisor or an earlier failure each turn acceleration
// off; 7.2.16 takes the older branch. A 64-bit guest that would be left without acceleration is
// refused instead.
TEST_F(CreateVmTest, HardwareAccelerationDecision) {
    const char* const NO_EXTENSIONS = " Hardware acceleration CPU extensions not detected.";
    const char* const HYPERVISOR = " Running under Hypervisor.";
    const char* const FAILED_BEFORE = " Hardware acceleration failed with previous execution.";
    const char* const LEGACY = " Legacy fallback configuration detected.";
    const char* const INVALID = " ERROR: Invalid configuration.  VM type requires acceleration";
    const char* const ALL_MESSAGES[] = {NO_EXTENSIONS, HYPERVISOR, FAILED_BEFORE, LEGACY, INVALID};
    struct Case {
        const char* name;
        const char* p_features;
        int client_release;  // client 7.2.<release>
        bool extensions_disabled;
        const char* cpus;
        const char* os_name;
        // The complete set for the case: a message from ALL_MESSAGES that is not listed here must
        // be absent from the log.
        std::vector<const char*> messages;
        int result;
        // Also false for the refused 64-bit guest, because creation ends before an --hwvirtex
        // command is issued.
        bool hwvirtex_off;
    };
    // The two 7.2.16 rows differ only in CPU count. With the failure flag set on both, one CPU
    // yields the legacy message and --hwvirtex off, while two CPUs yield neither.
    const Case cases[] = {
        {"capable host", "fpu vmx", 17, false, "2", "Linux26", {}, 0, false},
        {"svm counts as capable", "fpu svm", 17, false, "2", "Linux26", {}, 0, false},
        {"no extensions", "fpu sse", 17, false, "2", "Linux26", {NO_EXTENSIONS}, 0, true},
        {"under a hypervisor", "vmx hypervisor", 17, false, "2", "Linux26", {HYPERVISOR}, 0, true},
        {"both reasons", "fpu hypervisor", 17, false, "2", "Linux26", {NO_EXTENSIONS, HYPERVISOR}, 0, true},
        {"failed before, new client", "vmx", 17, true, "2", "Linux26", {FAILED_BEFORE}, 0, true},
        {"one CPU on a new client is fine", "vmx", 17, false, "1", "Linux26", {}, 0, false},
        {"7.2.16 takes the legacy branch", "vmx", 16, true, "1", "Linux26", {LEGACY}, 0, true},
        {"7.2.16 ignores the failure flag", "vmx", 16, true, "2", "Linux26", {}, 0, false},
        {"64-bit guest without acceleration",
         "fpu",
         17,
         false,
         "2",
         "Ubuntu_64",
         {NO_EXTENSIONS, INVALID},
         ERR_INVALID_PARAM,
         false},
        {"64-bit guest with acceleration", "vmx", 17, false, "2", "Ubuntu_64", {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotDir case_slot;
        FakeVBoxManage case_fake{case_slot.path()};
        VBOX_VM case_vm;
        set_base_job(case_vm);
        case_vm.vm_cpu_count = c.cpus;
        case_vm.os_name = c.os_name;
        // `aid` is shared by all rounds of the loop, so the features, version and failure flag are
        // set again each time and nothing carries over from the case before.
        strcpy(aid.host_info.p_features, c.p_features);
        aid.major_version = 7;
        aid.minor_version = 2;
        aid.release = c.client_release;
        aid.vm_extensions_disabled = c.extensions_disabled;

        StderrCapture capture(case_slot.file("stderr.log"));
        EXPECT_EQ(c.result, case_vm.create_vm());
        std::string log = capture.finish();
        for (const char* message : ALL_MESSAGES) {
            bool wanted = false;
            // Compares pointers, not text. It works because the table and ALL_MESSAGES use the
            // same constants; a message written as a literal in the table might not match.
            for (const char* m : c.messages) wanted = wanted || m == message;
            EXPECT_EQ(wanted, log.find(message) != std::string::npos) << message;
        }
        std::string replay = read_text(case_slot.file("vbox_replay.txt"));
        EXPECT_EQ(c.hwvirtex_off, replay.find("--hwvirtex off ") != std::string::npos);
        if (c.result == ERR_INVALID_PARAM) {
            // The refusal comes after the thirteen fixed commands.
            EXPECT_EQ(13u, split_lines(replay).size());
        }
    }
}

TEST_F(CreateVmTest, FailingStopStepEndsCreationWithItsCode) {
    // createvm succeeds; the CPU step keeps failing, with retries.
    fake.set_answer(1, "");
    // Given without a call number, so it applies to the calls that have no answer of their own;
    // call 1 was given one above.
    fake.fail_with("VBoxManage: error: Details: code E_INVALIDARG (0x80070057), component MachineWrap\n");
    // Lets the six attempts follow each other without the runner's waiting times.
    set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    std::vector<std::string> commands;
    std::string log;
    // The code is read from the tool's text and returned as a signed int: 0x80070057 becomes
    // -2147024809, hence the cast.
    EXPECT_EQ(static_cast<int>(0x80070057u), create(commands, &log));
    // Undone before the ASSERT below, which can leave the test early and would otherwise keep the
    // replacement in force for later tests.
    set_vbox_runner_calls(nullptr);
    // createvm, the description (quiet, not retried), then six CPU attempts.
    ASSERT_EQ(8u, commands.size());
    // 1 + 1 + 6 makes eight commands, so index 7 is the last CPU attempt.
    EXPECT_NE(std::string::npos, commands[7].find("--cpus 2 "));
    EXPECT_NE(std::string::npos, log.find(" Error in modifycpu for VM: "));
}

TEST_F(CreateVmTest, QuietStepsDoNotStopCreation) {
    // The description step (call 2) and USB step (call 8) fail once each.
    fake.fail_with(2, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    // Calls count from 1, so call 8 is the eighth entry of FIXED_COMMANDS, "--usb off".
    fake.fail_with(8, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    std::vector<std::string> commands;
    std::string log;
    EXPECT_EQ(0, create(commands, &log));
    // Equality with the ordinary sequence also shows that neither failed step was repeated, since
    // a retry would add a line.
    EXPECT_EQ(expand(with_fixed({IDE_CONTROLLER, FIXED_DISK, BANDWIDTH_GROUP}), slot.path(), vm), commands);
    EXPECT_EQ(std::string::npos, log.find(" Error in "));
}

// The expected lines are a selection in order; other output may stand between them.
TEST_F(CreateVmTest, LogLinesOfACreation) {
    vm.enable_shared_directory = true;
    std::vector<std::string> commands;
    std::string log;
    ASSERT_EQ(0, create(commands, &log));
    const char* const lines[] = {
        " Create VM. (quern_test_vm, slot#3) \n",
        " Setting CPU Count for VM. (2)\n",
        " Setting Memory Size for VM. (512MB)\n",
        " Setting Chipset Options for VM.\n",
        " Disabling Drag and Drop Support for VM.\n",
        " Adding storage controller to VM.\n",
        " Adding virtual disk drive to VM. (vm_image.vdi)\n",
        " Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
        " Enabling shared directory for VM.\n",
    };
    size_t last = 0;
    for (const char* line : lines) {
        size_t pos = log.find(line);
        EXPECT_NE(std::string::npos, pos) << line;
        // A missing line is reported once and leaves `last` alone, so the lines after it are still
        // checked against the last one found.
        if (pos != std::string::npos) {
            EXPECT_GE(pos, last) << "out of order: " << line;
            last = pos;
        }
    }
}

TEST_F(CreateVmTest, ValuesWithShellCharactersReachTheToolLiterally) {
    // Holds quotes, a command substitution, backticks, a backslash and a semicolon, each of which
    // a shell would interpret if the name were not quoted correctly.
    vm.job_vm_name = "vm \"$(touch pwned)\" `id` \\ ; x";
    vm.vm_description = "a\nb";
    std::vector<std::string> commands;
    ASSERT_EQ(0, create(commands));
    // The file would exist if a shell had run the substitution inside the name.
    EXPECT_FALSE(std::ifstream(slot.file("pwned")).good());
    // Looks at the arguments as the tool received them, since the replay text alone would not show
    // where one argument ends and the next begins.
    std::vector<std::vector<std::string>> calls = fake.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"-q", "createvm", "--name", vm.job_vm_name, "--basefolder", slot.path(),
                                        "--ostype", "Linux26", "--register"}),
              calls[0]);
    // The line break stays inside a single argument and does not end the command.
    EXPECT_EQ((std::vector<std::string>{"-q", "modifyvm", vm.job_vm_name, "--description", "a\nb"}), calls[1]);
}

}  // namespace
