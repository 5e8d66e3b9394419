// Network cable, traffic counters, CPU time, CPU and bandwidth limits, the
// extension-pack test and the floppy operations, against the recording fake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/floppyio.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::count_of;
using fake_vbox::FakeVBoxManage;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;

namespace {

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
        vm.vm_name = "quern_0123456789abcdef";
    }
    void TearDown() override { set_vbox_runner_calls(nullptr); }

    // Gives the arguments of the newest command, starting with "-q". With no call recorded it
    // returns an empty list, so a comparison fails instead of reading past the end.
    std::vector<std::string> last_call() {
        auto calls = fake.calls();
        return calls.empty() ? std::vector<std::string>{} : calls.back();
    }

    // Declared before the fake, because members are initialized in this order and the fake needs
    // the path of the slot.
    SlotDir slot;
    FakeVBoxManage fake{slot.path()};
    VBOX_VM vm;
};

TEST_F(ControlsTest, NetworkCableOfARunningMachineGoesThroughItsSession) {
    struct Case {
        bool online;
        bool connect;
        const char* output;
        std::vector<std::string> args;
        bool suspended_after;  // starting from !connect, the state before
    };
    const std::string name = vm.vm_name;
    const char* const locked =
        "VBoxManage: error: The machine 'x' is already locked for a session (or being unlocked)\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component Machine\n";
    const std::vector<Case> cases = {
        {true, false, "", {"controlvm", name, "setlinkstate1", "off"}, true},
        {true, true, "", {"controlvm", name, "setlinkstate1", "on"}, false},
        {false, false, "", {"modifyvm", name, "--cableconnected1", "off"}, true},
        {false, true, "", {"modifyvm", name, "--cableconnected1", "on"}, false},
        // Refused: the flag keeps telling the cable's real state.
        {true, false, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", {"controlvm", name, "setlinkstate1", "off"}, false},
        {false, true, locked, {"modifyvm", name, "--cableconnected1", "on"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.online ? "online " : "offline ") + (c.connect ? "connect " : "disconnect ") +
                     c.output);
        fake.set_answer(c.output);
        vm.online = c.online;
        vm.network_suspended = c.connect;
        StderrCapture err(slot.file("stderr.txt"));
        int rc = vm.set_network_access(c.connect);
        std::string log = err.finish();
        EXPECT_EQ(c.output[0] == '\0', rc == 0);
        EXPECT_EQ(c.suspended_after, vm.network_suspended);
        std::vector<std::string> expected = c.args;
        expected.insert(expected.begin(), "-q");
        EXPECT_EQ(expected, last_call());
        EXPECT_EQ(
            1, count_of(log, c.connect ? " Enabling network access for VM.\n" : " Disabling network access for VM.\n"));
        EXPECT_EQ(rc == 0 ? 0 : 1,
                  count_of(log, std::string("Error in ") + (c.connect ? "enable" : "disable") + " network for VM: "));
    }
}

TEST_F(ControlsTest, ExtensionPackNeedsItsNameItsModuleAndSuccess) {
    struct Case {
        const char* output;
        const char* version;
        bool installed;
    };
    const std::string empty_module_7_2_6 =
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nDescription:    VirtualBox RDP\n"
        "VRDE Module:    \nCrypto Module:  VBoxPuelCrypto\n";
    const Case cases[] = {
        {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n", "7.0.20",
         true},
        {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n", "7.0.20", false},
        {"Extension Packs: 0\n", "7.0.20", false},
        {"Oracle VM VirtualBox Extension Pack VBoxVRDP (0x80004005)\n", "7.0.20", false},
        // The name since 7.1, values in column 17.
        {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n", "7.2.4",
         true},
        // 7.2.6 lists the pack with an empty module line: the server has
        // moved into VirtualBox itself. Before 7.2.6 that pack serves none.
        {empty_module_7_2_6.c_str(), "7.2.6r172322", true},
        {empty_module_7_2_6.c_str(), "7.3.0r180000", true},
        {empty_module_7_2_6.c_str(), "7.2.4r170995", false},
        {empty_module_7_2_6.c_str(), "not a version", false},
        // Not without Oracle's pack, in any version.
        {"Extension Packs: 1\nPack no. 0:   VNC\nVRDE Module:  \n", "7.2.6r172322", false},
        // The module line counts only in Oracle's own pack.
        {"Extension Packs: 2\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  \n"
         "Pack no. 1:   Other Pack\nVRDE Module:  VBoxVRDP\n",
         "7.0.20", false},
        {"Extension Packs: 2\nPack no. 0:   VNC\nVRDE Module:  VBoxVNC\n"
         "Pack no. 1:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\r\n",
         "7.0.20", true},
    };
    for (const Case& c : cases) {
        fake.set_output(c.output);
        vm.vbox_version = c.version;
        EXPECT_EQ(c.installed, vm.is_extpack_installed()) << c.version << " " << c.output;
    }
    EXPECT_EQ((std::vector<std::string>{"-q", "list", "extpacks"}), last_call());
}

TEST_F(ControlsTest, TrafficCountersAreSummed) {
    struct Case {
        const char* output;
        int rc_nonzero;
        double total;
    };
    const Case cases[] = {
        {"<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
         "<Counter c=\"2500\" unit=\"bytes\" name=\"/Devices/pcnet#0/TransmitBytes\"/>\n</Statistics>\n",
         0, 3500},
        {"<Statistics>\n</Statistics>\n", 0, 0},
        {"<Counter c=\"lots\"/><Counter c=\"7\"/>\n", 0, 7},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        fake.set_answer(c.output);
        double sent = -1, received = -1;
        int rc = vm.get_vm_network_bytes_sent(sent);
        EXPECT_EQ(c.rc_nonzero, rc != 0);
        EXPECT_EQ(c.total, sent);
        EXPECT_EQ((std::vector<std::string>{"-q", "debugvm", vm.vm_name, "statistics", "--pattern",
                                            "/Devices/*/TransmitBytes"}),
                  last_call());
        rc = vm.get_vm_network_bytes_received(received);
        EXPECT_EQ(c.rc_nonzero, rc != 0);
        EXPECT_EQ(c.total, received);
        EXPECT_EQ("/Devices/*/ReceiveBytes", last_call().back());
    }
}

TEST_F(ControlsTest, CpuThrottle) {
    StderrCapture err(slot.file("stderr.txt"));
    EXPECT_EQ(0, vm.set_cpu_usage(75));
    EXPECT_EQ(1, count_of(err.finish(), " Setting CPU throttle for VM. (75%)\n"));
    // The cap goes to controlvm as a bare number; the percent sign appears only in the log line.
    EXPECT_EQ((std::vector<std::string>{"-q", "controlvm", vm.vm_name, "cpuexecutioncap", "75"}), last_call());
}

TEST_F(ControlsTest, NetworkThrottleByVersion) {
    struct Case {
        const char* version;
        int kilobytes;
        std::vector<std::string> args;
        const char* log;
    };
    const std::string name = vm.vm_name;
    // From a new enough version on, the limit belongs to the bandwidth group named after the VM
    // plus "_net"; older and unparsable versions set the card's speed instead. Zero means no limit
    // and is written differently for each: "1024G" for the group, "0" for the card, while the log
    // says 1024GB for both.
    const std::vector<Case> cases = {
        {"4.3.12", 512, {"bandwidthctl", name, "set", name + "_net", "--limit", "512K"}, "(512KB)"},
        {"4.3.12", 0, {"bandwidthctl", name, "set", name + "_net", "--limit", "1024G"}, "(1024GB)"},
        {"4.2.0", 512, {"modifyvm", name, "--nicspeed1", "512"}, "(512KB)"},
        {"4.1.2", 0, {"modifyvm", name, "--nicspeed1", "0"}, "(1024GB)"},
        {"garbage", 64, {"modifyvm", name, "--nicspeed1", "64"}, "(64KB)"},
    };
    // The machine is not running: its card's speed may still be set.
    vm.online = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.kilobytes));
        vm.vbox_version = c.version;
        StderrCapture err(slot.file("stderr.txt"));
        EXPECT_EQ(0, vm.set_network_usage(c.kilobytes));
        EXPECT_EQ(1, count_of(err.finish(), std::string(" Setting network throttle for VM. ") + c.log + "\n"));
        std::vector<std::string> expected = c.args;
        expected.insert(expected.begin(), "-q");
        EXPECT_EQ(expected, last_call());
    }
}

TEST_F(ControlsTest, NetworkThrottleOfARunningMachine) {
    vm.online = true;
    // VirtualBox 4.2.0 and older: only modifyvm sets the card's speed, which
    // a running machine refuses; nothing is issued.
    for (const char* version : {"4.2.0", "4.1.2", "garbage"}) {
        SCOPED_TRACE(version);
        vm.vbox_version = version;
        // Earlier rounds have left calls in the fake, so the count is taken first and must be the
        // same afterwards, which proves that no command was issued.
        size_t calls_before = fake.call_count();
        StderrCapture err(slot.file("stderr.txt"));
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, vm.set_network_usage(512));
        std::string log = err.finish();
        EXPECT_EQ(calls_before, fake.call_count());
        // The usual line is logged before the refusal, so the log holds both the attempt and its
        // reason.
        EXPECT_EQ(1, count_of(log, " Setting network throttle for VM. (512KB)\n"));
        EXPECT_EQ(1, count_of(log, std::string(" Network throttle not changed: VirtualBox ") + version +
                                       " cannot set the network card's speed of a running VM.\n"));
    }
    // A bandwidth group's limit is changed while the machine runs.
    vm.vbox_version = "4.3.12";
    EXPECT_EQ(0, vm.set_network_usage(512));
    EXPECT_EQ("bandwidthctl", last_call().at(1));
}

TEST_F(ControlsTest, ReportedCpuTimeNeverDecreases) {
    // No VM process yet: not the CPU time of whatever runs under pid 0.
    EXPECT_EQ(0, vm.get_vm_cpu_time());
    // The test's own process stands in for the VM process, since its CPU time can be raised at
    // will.
    vm.vm_pid = getpid();
    // Burn a little CPU so the tree reports something.
    volatile double x = 0;
    for (int i = 0; i < 20000000; ++i) x = x + i;
    double first = vm.get_vm_cpu_time();
    EXPECT_GT(first, 0);
    // The remembered value now lies far above anything the process tree can report. The next
    // reading must return it unchanged instead of falling back to the smaller measured value.
    vm.current_cpu_time = first + 1000;  // as if processes of the tree had ended
    EXPECT_EQ(first + 1000, vm.get_vm_cpu_time());
}

TEST_F(ControlsTest, FloppyOperationsNeedAChannel) {
    std::string text = "unchanged";
    // Without a channel both operations return 1, and a failed read must not touch the caller's
    // text.
    EXPECT_EQ(1, vm.write_floppy("data"));
    EXPECT_EQ(1, vm.read_floppy(text));
    EXPECT_EQ("unchanged", text);

    // A channel without the job flag is not used either.
    vm.floppy = new FloppyIO(slot.file("vm_floppy.img").c_str(), 0);
    ASSERT_TRUE(vm.floppy->ready());
    EXPECT_EQ(1, vm.write_floppy("data"));

    vm.enable_floppyio = true;
    EXPECT_EQ(0, vm.write_floppy("QUERN_USERNAME=alice\n"));
    // A second object on the same image plays the guest. It is opened after the host has written,
    // with flags against creating or resetting the image, so the host's message is still there to
    // receive.
    FloppyIO guest(slot.file("vm_floppy.img").c_str(), F_NO_RESET | F_NOCREATE | F_GUEST_SIDE);
    std::string seen;
    EXPECT_GT(guest.receive(&seen), 0);
    EXPECT_EQ("QUERN_USERNAME=alice\n", seen);

    EXPECT_GT(guest.send("result=1"), 0);
    // Closes the loop: what the guest object sent comes back through the VM record, and the text
    // that was "unchanged" so far is replaced.
    EXPECT_EQ(0, vm.read_floppy(text));
    EXPECT_EQ("result=1", text);
}

}  // namespace
