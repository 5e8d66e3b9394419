// A machine's life against the VirtualBox stand-in: run() in each situation
// an earlier run may leave, real state changes seen through poll(), pause
// and resume moving the VM process's priority, snapshots as checkpoints with
// the older ones deleted, restore, and a power-off VirtualBox refuses.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/guestrun/process_wait.h"

using fake_vbox::count_of;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// A guest that idles along; tests drive its state from outside.
const char* const IDLE_GUEST = "#guestscript\nat 0 log guest up\n";

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        aid.clear();
    }

    void configure(VBOX_VM& v, const std::string& name) {
        v.vbox_user_home = home;
        v.vbox_version = "7.0.20r163906";
        v.job_vm_name = name;
        v.vm_description = "lifecycle test";
        v.os_name = "Linux26";
        v.vm_cpu_count = "1";
        v.memory_size_mb = "256";
        v.image_filename = "vm_image.vdi";
        v.enable_shared_directory = true;
    }

    // The subcommands the stand-in received, in order, each as
    // "subcommand args..." without the leading -q.
    std::vector<std::string> calls() {
        std::vector<std::string> result;
        std::string text = read_text(home + "/VBoxManage.calls");
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text.substr(start, nl - start);
            size_t tab = line.rfind('\t');
            std::string args = line.substr(tab + 1);
            if (args.compare(0, 3, "-q ") == 0) args.erase(0, 3);
            result.push_back(args);
        }
        return result;
    }
    int count_calls(const std::string& verb) {
        int n = 0;
        for (const std::string& c : calls()) n += c.compare(0, verb.size() + 1, verb + " ") == 0;
        return n;
    }
    // Polls until the machine reads `state`, for at most ten seconds.
    bool wait_for_online(VBOX_VM& v, bool wanted) {
        for (double deadline = dtime() + 10; dtime() < deadline; usleep(100000)) {
            v.poll(false);
            if (v.online == wanted) return true;
        }
        return false;
    }
    int nice_of(int pid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(pid)); }

    SlotDir slot;
    std::string home;
    std::string old_path;
    VBOX_VM vm;
    StderrCapture capture{slot.file("stderr.log")};
};

TEST_F(LifecycleTest, FreshSlotCreatesAndStarts) {
    ASSERT_EQ(0, vm.run(false));
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_TRUE(wait_for_online(vm, true));
    EXPECT_EQ(1, count_calls("createvm"));
    EXPECT_EQ(0, count_calls("registervm"));
    EXPECT_TRUE(std::filesystem::exists(slot.file("life_vm/life_vm.vbox")));
}

TEST_F(LifecycleTest, RegisteredMachineIsReused) {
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

TEST_F(LifecycleTest, RunningMachineIsPoweredOffFirst) {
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

TEST_F(LifecycleTest, ConfigurationInTheSlotIsRegisteredAgain) {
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

TEST_F(LifecycleTest, DiskHeldByAForeignMachineIsFreed) {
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

TEST_F(LifecycleTest, PauseAndResumeStopTheMachineAndMoveThePriority) {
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

TEST_F(LifecycleTest, SnapshotsKeepOnlyTheNewestAndRestoreReturnsToIt) {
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
// "aborted-saved" from 7.0 on: crashed, not a clean end.
TEST_F(LifecycleTest, MachineThatDiesWhileRestoringHasCrashed) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    ASSERT_EQ(0, vm.stop());
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);

    write_text(home + "/VBoxManage.faults", "restore-crash times=1\n");
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.start());
    bool crashed = false;
    for (double deadline = dtime() + 10; dtime() < deadline && !crashed; usleep(100000)) {
        vm.poll(false);
        crashed = vm.crashed;
    }
    EXPECT_TRUE(crashed);
    EXPECT_FALSE(vm.online);
    std::string out, command = "showvminfo \"life_vm\" --machinereadable ";
    vm.vbm_popen(command, out, "test", false, false, 45, false);
    EXPECT_NE(std::string::npos, out.find("VMState=\"aborted-saved\"")) << out;
}

TEST_F(LifecycleTest, RefusedPoweroffEndsInTheKill) {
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
    bool crashed = false;
    for (double deadline = dtime() + 10; dtime() < deadline && !crashed; usleep(100000)) {
        vm.poll(false);
        crashed = vm.crashed;
    }
    EXPECT_TRUE(crashed);
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(process_ends(pid));
}

TEST_F(LifecycleTest, CleanupRemovesMachineAndMedia) {
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online(vm, true));
    vm.cleanup();
    EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
    EXPECT_FALSE(std::filesystem::exists(slot.file("vm_image.vdi")));
    EXPECT_FALSE(std::filesystem::exists(slot.file("life_vm/life_vm.vbox")));
}

}  // namespace
