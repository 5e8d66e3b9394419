// A machine's life against the VirtualBox stand-in, answering as each
// release volunteers run (6.1, 7.0, 7.1, and 7.2.6, whose extension pack
// names no remote desktop module): run() in each situation an earlier run
// may leave, real state changes seen through poll(), pause and resume
// moving the VM process's priority, snapshots as checkpoints with the older
// ones deleted, restore, a restore the VM process dies in, and a power-off
// VirtualBox refuses. Then a job with every device the job file can ask
// for, run with the stand-in answering as each release from 4.1 to 7.2.6
// (VBOX_STANDIN_VERSION), without a command VirtualBox refuses.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/guestrun/process_wait.h"

using fake_vbox::count_of;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// "VirtualBox_7_0_20" for "7.0.20r163906": a test name of a release.
std::string release_name(const char* version) {
    std::string name;
    for (const char* c = version; *c && *c != 'r' && *c != '_'; ++c) name += *c == '.' ? '_' : *c;
    return "VirtualBox_" + name;
}

// A guest that idles along; tests drive its state from outside.
const char* const IDLE_GUEST = "#guestscript\nat 0 log guest up\n";

class LifecycleBase : public ::testing::Test {
protected:
    // The release the stand-in answers as, as --version prints it.
    virtual const char* release() const = 0;

    void SetUp() override {
        setenv("VBOX_STANDIN_VERSION", release(), 1);
        home = slot.file("vbox_home");
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(slot.file("shared"));
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        const char* path = getenv("PATH");
        old_path = path ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(QUERN_BIN_DIR) + ":" + old_path).c_str(), 1);
        aid.clear();
        aid.major_version = 7;
        aid.minor_version = 5;
        strcpy(aid.host_info.p_features, "fpu vmx sse2");
        write_text(slot.file("vm_image.vdi"), IDLE_GUEST);
        configure(vm, "life_vm");
    }
    void TearDown() override {
        write_text(home + "/VBoxManage.faults", "");
        for (const char* name : {"life_vm", "foreign_vm"}) {
            std::string out;
            VBOX_VM cleaner;
            std::string command = std::string("controlvm \"") + name + "\" poweroff";
            cleaner.vbm_popen(command, out, "test", false, false, 45, false);
            command = std::string("unregistervm \"") + name + "\" --delete ";
            cleaner.vbm_popen(command, out, "test", false, false, 45, false);
        }
        capture.finish();
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("VBOX_USER_HOME");
        unsetenv("VBOX_STANDIN_VERSION");
        aid.clear();
    }

    void configure(VBOX_VM& v, const std::string& name) {
        v.vbox_user_home = home;
        v.vbox_version = release();
        v.job_vm_name = name;
        v.vm_description = "lifecycle test";
        v.os_name = "Linux26";
        v.vm_cpu_count = "1";
        v.memory_size_mb = "256";
        v.image_filename = "vm_image.vdi";
        v.enable_shared_directory = true;
    }

    // One line of the stand-in's calls log: its status ("ok", "error",
    // "rejected", ...) and "subcommand args..." without the leading -q.
    struct Call {
        std::string status, args;
    };
    std::vector<Call> logged_calls() {
        std::vector<Call> result;
        for (const std::string& line : fake_vbox::split_lines(read_text(home + "/VBoxManage.calls"))) {
            size_t status = line.find('\t') + 1;
            Call call;
            call.status = line.substr(status, line.find('\t', status) - status);
            call.args = line.substr(line.rfind('\t') + 1);
            if (call.args.compare(0, 3, "-q ") == 0) call.args.erase(0, 3);
            result.push_back(call);
        }
        return result;
    }
    // The subcommands the stand-in received, in order, as logged_calls().
    std::vector<std::string> calls() {
        std::vector<std::string> result;
        for (const Call& call : logged_calls()) result.push_back(call.args);
        return result;
    }
    int count_calls(const std::string& verb) {
        int n = 0;
        for (const std::string& c : calls()) n += c.compare(0, verb.size() + 1, verb + " ") == 0;
        return n;
    }
    // Polls until the machine's `flag` reads `wanted`, for at most ten
    // seconds.
    bool wait_for_flag(VBOX_VM& v, bool VBOX_VM::*flag, bool wanted) {
        for (double deadline = dtime() + 10; dtime() < deadline; usleep(100000)) {
            v.poll(false);
            if (v.*flag == wanted) return true;
        }
        return false;
    }
    bool wait_for_online(VBOX_VM& v, bool wanted) { return wait_for_flag(v, &VBOX_VM::online, wanted); }
    int nice_of(int pid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(pid)); }

    SlotDir slot;
    std::string home;
    std::string old_path;
    VBOX_VM vm;
    StderrCapture capture{slot.file("stderr.log")};
};

// The releases the machine's life is tried against.
class LifecycleTest : public LifecycleBase, public ::testing::WithParamInterface<const char*> {
protected:
    const char* release() const override { return GetParam(); }
    // From 7.0 on a machine that died while restoring keeps its saved
    // state and says so; before, it reads as plainly aborted.
    bool knows_aborted_saved() const { return std::string(release()) >= "7"; }
};

TEST_P(LifecycleTest, FreshSlotCreatesAndStarts) {
    ASSERT_EQ(0, vm.run(false));
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_TRUE(wait_for_online(vm, true));
    EXPECT_EQ(1, count_calls("createvm"));
    EXPECT_EQ(0, count_calls("registervm"));
    EXPECT_TRUE(std::filesystem::exists(slot.file("life_vm/life_vm.vbox")));
}

TEST_P(LifecycleTest, RegisteredMachineIsReused) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    ASSERT_EQ(0, vm.poweroff());

    VBOX_VM again;
    configure(again, "life_vm");
    ASSERT_EQ(0, again.run(false));
    EXPECT_EQ(1, count_calls("createvm"));
    EXPECT_EQ(0, count_calls("registervm"));
    EXPECT_TRUE(wait_for_online(again, true));
}

TEST_P(LifecycleTest, RunningMachineIsPoweredOffFirst) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    int first_pid = vm.vm_pid;

    VBOX_VM again;
    configure(again, "life_vm");
    ASSERT_EQ(0, again.run(false));
    EXPECT_NE(first_pid, again.vm_pid);
    std::vector<std::string> c = calls();
    EXPECT_NE(c.end(), std::find(c.begin(), c.end(), "controlvm life_vm poweroff"));
    EXPECT_TRUE(wait_for_online(again, true));
}

TEST_P(LifecycleTest, ConfigurationInTheSlotIsRegisteredAgain) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    ASSERT_EQ(0, vm.poweroff());
    // VirtualBox forgets the machine but its folder stays in the slot.
    std::string out, command = "unregistervm \"life_vm\" ";
    ASSERT_EQ(0, vm.vbm_popen(command, out, "test", false, false, 45, false));
    ASSERT_TRUE(std::filesystem::exists(slot.file("life_vm/life_vm.vbox")));

    VBOX_VM again;
    configure(again, "life_vm");
    again.register_only = true;
    EXPECT_EQ(ERR_FOPEN, again.run(false));
    EXPECT_EQ(1, count_calls("registervm"));
    EXPECT_EQ(1, count_calls("createvm"));
    EXPECT_EQ(0, again.is_registered());
}

TEST_P(LifecycleTest, DiskHeldByAForeignMachineIsFreed) {
    // An earlier task's machine under another name still holds the image.
    VBOX_VM foreign;
    configure(foreign, "foreign_vm");
    ASSERT_EQ(0, foreign.create_vm());
    EXPECT_TRUE(vm.is_hdd_registered());

    vm.register_only = true;
    EXPECT_EQ(ERR_FOPEN, vm.run(false));
    // The foreign machine is gone, the image stayed, the job's machine exists.
    VBOX_VM probe;
    configure(probe, "foreign_vm");
    EXPECT_EQ(ERR_NOT_FOUND, probe.is_registered());
    EXPECT_TRUE(std::filesystem::exists(slot.file("vm_image.vdi")));
    EXPECT_EQ(0, vm.is_registered());
    EXPECT_EQ(2, count_calls("createvm"));
    EXPECT_EQ(0, count_calls("startvm"));
}

TEST_P(LifecycleTest, PauseAndResumeStopTheMachineAndMoveThePriority) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    vm.lower_vm_process_priority();
    EXPECT_EQ(10, nice_of(vm.vm_pid));

    ASSERT_EQ(0, vm.pause());
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    EXPECT_TRUE(vm.suspended);
    if (geteuid() == 0) {
        EXPECT_EQ(0, nice_of(vm.vm_pid));
    }
    std::string stat = read_text("/proc/" + std::to_string(vm.vm_pid) + "/stat");
    EXPECT_NE(std::string::npos, stat.find(") T ")) << stat;

    ASSERT_EQ(0, vm.resume());
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(10, nice_of(vm.vm_pid));
}

TEST_P(LifecycleTest, SnapshotsKeepOnlyTheNewestAndRestoreReturnsToIt) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    ASSERT_EQ(0, vm.create_snapshot(10.5));
    ASSERT_EQ(0, vm.create_snapshot(20));
    ASSERT_EQ(0, vm.create_snapshot(30));
    EXPECT_FALSE(vm.suspended);

    std::string out, command = "snapshot \"life_vm\" list ";
    ASSERT_EQ(0, vm.vbm_popen(command, out, "test", false, false, 45, false));
    EXPECT_EQ(std::string::npos, out.find("quern_10 "));
    EXPECT_EQ(std::string::npos, out.find("quern_20 "));
    EXPECT_NE(std::string::npos, out.find("quern_30 ")) << out;
    EXPECT_EQ(2, count_calls("snapshot life_vm delete"));

    ASSERT_EQ(0, vm.poweroff());
    EXPECT_FALSE(vm.online);
    ASSERT_EQ(0, vm.restore_snapshot());
    ASSERT_EQ(0, vm.start());
    EXPECT_TRUE(wait_for_online(vm, true));
}

// A saved machine whose VM process dies while restoring its state reads
// "aborted-saved" from 7.0 on, "aborted" before: crashed, not a clean end.
TEST_P(LifecycleTest, MachineThatDiesWhileRestoringHasCrashed) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    ASSERT_EQ(0, vm.stop());
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);

    write_text(home + "/VBoxManage.faults", "restore-crash times=1\n");
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.start());
    EXPECT_TRUE(wait_for_flag(vm, &VBOX_VM::crashed, true));
    EXPECT_FALSE(vm.online);
    std::string out, command = "showvminfo \"life_vm\" --machinereadable ";
    vm.vbm_popen(command, out, "test", false, false, 45, false);
    EXPECT_NE(std::string::npos,
              out.find(knows_aborted_saved() ? "VMState=\"aborted-saved\"" : "VMState=\"aborted\""))
        << out;
}

TEST_P(LifecycleTest, RefusedPoweroffEndsInTheKill) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    write_text(home + "/VBoxManage.faults", "fail controlvm/poweroff code=0x80004005\n");
    int pid = vm.vm_pid;
    EXPECT_EQ(0, vm.poweroff());
    std::string log = capture.finish();
    EXPECT_NE(std::string::npos, log.find(" VM did not power off when requested.\n"));
    EXPECT_NE(std::string::npos, log.find(" VM was successfully terminated.\n"));
    write_text(home + "/VBoxManage.faults", "");
    // The machine whose process was killed reads as aborted.
    EXPECT_TRUE(wait_for_flag(vm, &VBOX_VM::crashed, true));
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(process_ends(pid));
}

TEST_P(LifecycleTest, CleanupRemovesMachineAndMedia) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    vm.cleanup();
    EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
    EXPECT_FALSE(std::filesystem::exists(slot.file("vm_image.vdi")));
    EXPECT_FALSE(std::filesystem::exists(slot.file("life_vm/life_vm.vbox")));
}

INSTANTIATE_TEST_SUITE_P(Releases, LifecycleTest,
                         ::testing::Values("6.1.10_Ubuntur138449", "7.0.20r163906", "7.1.4r165100", "7.2.6r172322"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return release_name(info.param); });

struct Release {
    const char* version;  // as --version prints it
    bool bandwidth_group;
};

void PrintTo(const Release& r, std::ostream* os) {
    *os << r.version;
}

class VirtualBoxReleaseTest : public LifecycleBase, public ::testing::WithParamInterface<Release> {
protected:
    const char* release() const override { return GetParam().version; }
    void SetUp() override {
        LifecycleBase::SetUp();
        set_vbox_runner_calls(&fake_vbox::NO_RETRY_PAUSES);
    }
    void TearDown() override {
        set_vbox_runner_calls(nullptr);
        LifecycleBase::TearDown();
    }

    // Every device the job file can ask for: a SATA controller, the floppy
    // channel, the network with two forwards, the remote desktop and the
    // shared folder.
    void add_every_device() {
        vm.vm_disk_controller_type = "sata";
        vm.vm_disk_controller_model = "IntelAhci";
        vm.enable_floppyio = true;
        vm.floppy_image_filename = "vm_floppy.img";
        vm.enable_network = true;
        vm.pf_guest_port = 80;
        vm.port_forwards.push_back({22222, 22, false});
        vm.enable_remotedesktop = true;
    }

    // The calls the stand-in refused or failed, but the answers a fresh
    // slot expects: the machine and the floppy image are not known yet, and
    // a new machine has no snapshots.
    std::vector<std::string> unexpected_failures() {
        std::vector<std::string> failures;
        for (const Call& call : logged_calls()) {
            if (call.status == "ok") continue;
            const std::string& a = call.args;
            bool expected = a.compare(0, 11, "showvminfo ") == 0 || a.compare(0, 19, "closemedium floppy ") == 0 ||
                            (a.compare(0, 9, "snapshot ") == 0 && a.find(" list") != std::string::npos);
            if (!expected) failures.push_back(call.status + " " + a);
        }
        return failures;
    }
    bool accepted(const std::string& args) {
        for (const Call& call : logged_calls()) {
            if (call.status == "ok" && call.args == args) return true;
        }
        return false;
    }
};

TEST_P(VirtualBoxReleaseTest, JobWithEveryDeviceRunsWithoutARefusedCommand) {
    const Release r = GetParam();
    ASSERT_EQ(0, vm.initialize());
    EXPECT_EQ(r.version, vm.vbox_version);
    add_every_device();
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    // 7.2.6's pack lists an empty "VRDE Module:" line, its server having
    // moved into the base package: the remote desktop is enabled there too.
    EXPECT_GT(vm.rd_host_port, 0);

    // The cable of the running machine, both ways.
    ASSERT_EQ(0, vm.set_network_access(false));
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_TRUE(accepted("controlvm life_vm setlinkstate1 off"));
    ASSERT_EQ(0, vm.set_network_access(true));
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_TRUE(accepted("controlvm life_vm setlinkstate1 on"));

    EXPECT_EQ(0, vm.set_cpu_usage(50));
    // Without a bandwidth group only the card's speed could limit the
    // traffic, which a running machine does not let anyone change.
    EXPECT_EQ(r.bandwidth_group ? 0 : ERR_NOT_IMPLEMENTED, vm.set_network_usage(512));

    EXPECT_EQ(std::vector<std::string>{}, unexpected_failures());
    EXPECT_EQ(0, vm.poweroff());
}

INSTANTIATE_TEST_SUITE_P(Releases, VirtualBoxReleaseTest,
                         ::testing::Values(Release{"4.1.24r82872", false}, Release{"4.2.36r118407", true},
                                           Release{"4.3.28r100309", true}, Release{"5.2.32r132073", true},
                                           Release{"6.1.10_Ubuntur138449", true}, Release{"7.0.20r163906", true},
                                           Release{"7.1.4r165100", true}, Release{"7.2.6r172322", true}),
                         [](const ::testing::TestParamInfo<Release>& info) { return release_name(info.param.version); });

}  // namespace
