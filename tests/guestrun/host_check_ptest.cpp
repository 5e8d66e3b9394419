// guestrun --check-host against the VirtualBox stand-in: what VirtualBox,
// the processor, the folder's last VM log and the file system say, each
// finding with its fix; the stand-in's fault rules play a host with an old
// release, without its kernel driver or extension pack; the processor's
// flags are given, so that a host with and without hardware virtualization
// can both be tried.

#include "guestrun/host_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/guestrun/standin_path.h"

using fake_vbox::SlotDir;
using fake_vbox::vbox_sample;
using fake_vbox::write_text;

namespace {

const char* const VMX_FLAGS = "fpu vme de pse vmx sse2";
const char* const PLAIN_FLAGS = "fpu vme de pse sse2";

class HostCheckTest : public ::testing::Test {
protected:
    void faults(const std::string& rules) { write_text(home_ + "/VBoxManage.faults", rules); }
    // check_host's output for the folder `dir`; its exit status in rc_.
    std::string check(const char* flags = VMX_FLAGS, const std::string& dir = "") {
        char* text = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&text, &len);
        testing::internal::CaptureStderr();  // the VM class's own log lines
        rc_ = check_host({flags, dir}, out);
        testing::internal::GetCapturedStderr();
        fclose(out);
        std::string s(text, len);
        free(text);
        return s;
    }
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(slot_.path())) names.insert(e.path().filename());
        return names;
    }

    SlotDir slot_;
    std::string home_ = slot_.file("vbox_home");
    StandinOnPath standin_{home_};
    int rc_ = -1;
};

TEST_F(HostCheckTest, AHostThatCanRunAVmJob) {
    std::set<std::string> before = listing();
    std::string out = check();
    EXPECT_EQ(0, rc_) << out;
    const std::string expected[] = {
        "VBoxManage: " + std::string(QUERN_BIN_DIR) + "/VBoxManage (the first on PATH), the one a run starts\n",
        "VirtualBox: 7.0.20r163906, a release guestrun works with\n",
        "kernel driver: VirtualBox answers and reports its driver loaded\n",
        "hardware virtualization: the processor offers it, and VirtualBox says yes\n",
        "extension pack: installed, with the remote desktop (VRDE)\n",
        "memory: ",
        "(no job file here to compare with)\n",
        "this host can run a VM job\n",
    };
    for (const std::string& e : expected) EXPECT_NE(std::string::npos, out.find(e)) << e << "\n" << out;
    // Its VirtualBox calls leave no trace files in the folder.
    EXPECT_EQ(before, listing());
}

// Each fault of the host is one finding with its fix; an error makes the
// exit status 1, a warning alone does not.
TEST_F(HostCheckTest, EachFaultOfTheHostNamesItsFix) {
    struct Case {
        const char* name;
        const char* rules;    // fault rules of the stand-in
        const char* flags;    // the processor's
        const char* vm_log;   // sample copied in as the folder's VBox.log; "" for none
        const char* finding;  // the start of one line of the output
        const char* fix;      // a part of the same line
        int rc;
    } cases[] = {
        {"an old release", "version text=4.2.6r82000\n", VMX_FLAGS, "",
         "VirtualBox: error: 4.2.6r82000: a release guestrun refuses", "Install a later VirtualBox", 1},
        {"no version in the answer", "version text=garbled\n", VMX_FLAGS, "",
         "VirtualBox: error: cannot read a version in its answer 'garbled'", "Reinstall VirtualBox", 1},
        {"no kernel driver", "hostinfo no-driver\n", VMX_FLAGS, "",
         "kernel driver: error: the vboxdrv kernel module is not loaded", "sudo modprobe vboxdrv", 1},
        {"VirtualBox does not answer", "hostinfo empty\n", VMX_FLAGS, "",
         "kernel driver: error: VirtualBox does not answer 'list hostinfo'", "reinstall it", 1},
        {"no extension pack", "no-extpack\n", VMX_FLAGS, "", "extension pack: warning: not installed",
         "Install the VirtualBox Extension Pack", 0},
        {"no hardware virtualization", "", PLAIN_FLAGS, "",
         "hardware virtualization: error: the processor offers neither VT-x nor AMD-V",
         "Enable VT-x or AMD-V in the firmware", 1},
        {"a host that is a VM itself", "", "fpu vmx hypervisor", "",
         "hardware virtualization: error: this host is itself a virtual machine", "enable nested virtualization", 1},
        {"an old release without it", "version text=5.2.32r132073\n", PLAIN_FLAGS, "",
         "hardware virtualization: warning: the processor offers neither", "64-bit guests cannot run", 0},
        {"disabled in the firmware", "", VMX_FLAGS, "vboxlog_powerup_failed_vmx_all_disabled.log",
         "hardware virtualization: error: the last VM log here (VBox.log) says it is disabled in the firmware",
         "Enable VT-x or AMD-V in the BIOS/UEFI setup", 1},
        {"taken by another hypervisor", "", VMX_FLAGS, "vboxlog_powerup_failed_vmx_root_mode.log",
         "hardware virtualization: error: the last VM log here (VBox.log) says another hypervisor holds it",
         "hypervisorlaunchtype off", 1},
    };
    for (const Case& c : cases) {
        faults(c.rules);
        std::filesystem::remove(slot_.file("VBox.log"));
        if (*c.vm_log) write_text(slot_.file("VBox.log"), vbox_sample(c.vm_log));
        std::string out = check(c.flags);
        size_t at = out.find(std::string("\n") + c.finding);
        ASSERT_NE(std::string::npos, at) << c.name << "\n" << out;
        std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        EXPECT_NE(std::string::npos, line.find(c.fix)) << c.name << ": " << line;
        EXPECT_EQ(c.rc, rc_) << c.name << "\n" << out;
    }
}

TEST_F(HostCheckTest, WithoutVBoxManageNothingElseIsAsked) {
    setenv("PATH", "/nonexistent", 1);
    std::string out = check();
    EXPECT_EQ(1, rc_);
    EXPECT_EQ(0u, out.find("VBoxManage: error: not found on PATH, so a run cannot reach VirtualBox. Install "
                           "VirtualBox, or put the folder that holds VBoxManage first on PATH\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("VirtualBox:")) << out;
}

// The job of the folder sets what memory and disk it needs.
TEST_F(HostCheckTest, MemoryAndDiskAgainstTheJobsNeeds) {
    std::filesystem::create_directory(slot_.file("job"));
    write_text(slot_.file("job/vm_image.vdi"), std::string(1 << 20, 'x'));
    write_text(slot_.file("job/vbox_job.xml"), "<vbox_job><memory_size_mb>512</memory_size_mb></vbox_job>\n");
    std::string out = check(VMX_FLAGS, slot_.file("job"));
    EXPECT_NE(std::string::npos, out.find("; the job here needs 512 MB\n")) << out;
    EXPECT_NE(std::string::npos, out.find("disk: ")) << out;
    EXPECT_NE(std::string::npos, out.find("; the job here needs 513 MB\n")) << out;
    // More memory than any host has.
    write_text(slot_.file("job/vbox_job.xml"), "<vbox_job><memory_size_mb>2000000</memory_size_mb></vbox_job>\n");
    out = check(VMX_FLAGS, slot_.file("job"));
    EXPECT_NE(std::string::npos, out.find("free, and the job here needs 2000000 MB for its guest. Close programs, or "
                                          "give the guest less <memory_size_mb>"))
        << out;
    EXPECT_EQ(1, rc_);
}

TEST(HostCheck, CpuFlags) {
    EXPECT_EQ("fpu vme vmx", cpu_flags_from_cpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: FPU vme "
                                                    "vmx\n\nprocessor\t: 1\nflags\t\t: other\n"));
    EXPECT_EQ("", cpu_flags_from_cpuinfo("processor\t: 0\n"));
}

}  // namespace
