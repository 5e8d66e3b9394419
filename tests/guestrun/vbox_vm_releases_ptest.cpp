// VBOX_VM against the VirtualBox stand-in run as each release it can answer
// as (VBOX_STANDIN_VERSION), from 4.1 to 7.1: a job with every device the
// job file can ask for is created and started, its network cable is pulled
// and plugged while it runs, its throttles are set, and VirtualBox refuses
// none of the commands.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "runtime/quern_api.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

const char* const IDLE_GUEST = "#guestscript\nat 0 log guest up\n";
const char* const MACHINE = "release_vm";

struct Release {
    const char* version;  // as --version prints it
    bool bandwidth_group;
};

void PrintTo(const Release& r, std::ostream* os) {
    *os << r.version;
}

class VirtualBoxReleaseTest : public ::testing::TestWithParam<Release> {
protected:
    void SetUp() override {
        home = slot.file("vbox_home");
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(slot.file("shared"));
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        setenv("VBOX_STANDIN_VERSION", GetParam().version, 1);
        const char* path = getenv("PATH");
        old_path = path ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(QUERN_BIN_DIR) + ":" + old_path).c_str(), 1);
        vbm_retry_sleep = [](double) {};
        aid.clear();
        aid.major_version = 7;
        aid.minor_version = 5;
        strcpy(aid.host_info.p_features, "fpu vmx sse2");
        write_text(slot.file("vm_image.vdi"), IDLE_GUEST);
    }
    void TearDown() override {
        std::string out, command = std::string("controlvm \"") + MACHINE + "\" poweroff";
        VBOX_VM cleaner;
        cleaner.vbm_popen(command, out, "test", false, false, 45, false);
        command = std::string("unregistervm \"") + MACHINE + "\" --delete ";
        cleaner.vbm_popen(command, out, "test", false, false, 45, false);
        capture.finish();
        vbm_retry_sleep = quern_sleep;
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("VBOX_STANDIN_VERSION");
        unsetenv("VBOX_USER_HOME");
        aid.clear();
    }

    // A job with a SATA controller, the floppy channel, the network with two
    // forwards, the remote desktop and the shared folder.
    void configure_full_job() {
        vm.vbox_user_home = home;
        vm.job_vm_name = MACHINE;
        vm.os_name = "Linux26";
        vm.vm_cpu_count = "1";
        vm.memory_size_mb = "256";
        vm.image_filename = "vm_image.vdi";
        vm.vm_disk_controller_type = "sata";
        vm.vm_disk_controller_model = "IntelAhci";
        vm.enable_floppyio = true;
        vm.floppy_image_filename = "vm_floppy.img";
        vm.enable_network = true;
        vm.pf_guest_port = 80;
        vm.port_forwards.push_back({22222, 22, false});
        vm.enable_remotedesktop = true;
        vm.enable_shared_directory = true;
    }

    // The calls-log lines (status, then the arguments) of every command the
    // stand-in refused or failed, but the expected answers of a fresh slot:
    // the machine and the floppy image are not known yet, and a new machine
    // has no snapshots.
    std::vector<std::string> unexpected_failures() {
        std::vector<std::string> failures;
        for (const std::string& line : fake_vbox::split_lines(read_text(home + "/VBoxManage.calls"))) {
            size_t status = line.find('\t') + 1;
            std::string rest = line.substr(status);
            if (rest.compare(0, 3, "ok\t") == 0) continue;
            std::string args = rest.substr(rest.rfind('\t') + 1);
            bool expected = args.compare(0, 14, "-q showvminfo ") == 0 ||
                            args.compare(0, 22, "-q closemedium floppy ") == 0 ||
                            (args.compare(0, 12, "-q snapshot ") == 0 && args.find(" list") != std::string::npos);
            if (!expected) failures.push_back(rest);
        }
        return failures;
    }

    bool called(const std::string& args) {
        return read_text(home + "/VBoxManage.calls").find("\tok\t0x00000000\t-q " + args + "\n") != std::string::npos;
    }

    bool wait_for_online() {
        for (double deadline = dtime() + 10; dtime() < deadline; quern_sleep(0.1)) {
            vm.poll(false);
            if (vm.online) return true;
        }
        return false;
    }

    SlotDir slot;
    std::string home;
    std::string old_path;
    VBOX_VM vm;
    StderrCapture capture{slot.file("stderr.log")};
};

TEST_P(VirtualBoxReleaseTest, FullJobRunsWithoutARefusedCommand) {
    const Release r = GetParam();
    ASSERT_EQ(0, vm.initialize());
    EXPECT_EQ(r.version, vm.vbox_version);
    configure_full_job();
    ASSERT_EQ(0, vm.run(false));
    ASSERT_TRUE(wait_for_online());
    EXPECT_TRUE(vm.is_extpack_installed());
    EXPECT_GT(vm.rd_host_port, 0);

    // The cable of the running machine, both ways.
    ASSERT_EQ(0, vm.set_network_access(false));
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_TRUE(called(std::string("controlvm ") + MACHINE + " setlinkstate1 off"));
    ASSERT_EQ(0, vm.set_network_access(true));
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_TRUE(called(std::string("controlvm ") + MACHINE + " setlinkstate1 on"));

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
                                           Release{"7.1.4r165100", true}),
                         [](const ::testing::TestParamInfo<Release>& info) {
                             std::string name;
                             for (const char* c = info.param.version; *c && *c != 'r' && *c != '_'; ++c) {
                                 name += *c == '.' ? '_' : *c;
                             }
                             return "VirtualBox_" + name;
                         });

}  // namespace
