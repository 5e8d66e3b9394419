// Fault rules of the stand-in: counted and permanent failures, hangs, the
// service-wide answers, start failures and the settings-like rules.
#include "tests/standins/vboxmanage/vbm_fixture.h"

#include <algorithm>

#include "tests/descriptors.h"

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(VbmTest, CountedFailureFiresNTimesThenTheCommandWorks) {
    make_vm("vm", "idle");
    set_faults(
        "# two failures of the memory setting\n"
        "fail modifyvm code=0x80bb0005 times=2 text=Injected memory trouble\n");
    for (int i = 0; i < 2; i++) {
        VbmResult r = vbm({"modifyvm", "vm", "--memory", "512"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.output, "Injected memory trouble")) << r.output;
        EXPECT_TRUE(has(r.output, "(0x80bb0005)")) << r.output;
    }
    EXPECT_EQ(info("vm", "memory"), "256") << "an injected failure has no effect";
    ok({"modifyvm", "vm", "--memory", "512"});
    EXPECT_EQ(info("vm", "memory"), "512");
    EXPECT_TRUE(has(calls(), "\tinjected\t0x80bb0005\t-q modifyvm vm --memory 512\n"));
}

// Each rule's answer, as the application's runner reads it.
TEST_F(VbmTest, ServiceWideAndTargetedAnswers) {
    make_vm("vm", "idle");
    struct Case {
        const char* rules;
        std::vector<std::string> args;
        const char* expect;
    };
    const Case cases[] = {
        {"rpc-unavailable\n", {"list", "hostinfo"}, "RPC_S_SERVER_UNAVAILABLE"},
        {"service-unreachable\n", {"showvminfo", "vm"}, "(0x80080005)"},
        {"session-locked controlvm/pause\n", {"controlvm", "vm", "pause"}, "(0x80bb0007)"},
        {"fail showvminfo text=Machine is VBOX_E_OBJECT_NOT_FOUND here\n",
         {"showvminfo", "vm"},
         "VBOX_E_OBJECT_NOT_FOUND here"},
        {"fail * code=0x80004005\n", {"snapshot", "vm", "list"}, "(0x80004005)"},
        {"version text=4.2.0r80737\n", {"--version"}, "4.2.0r80737\n"},
        {"hostinfo no-driver\n", {"list", "hostinfo"}, "WARNING: The vboxdrv kernel module is not loaded."},
        {"no-extpack\n", {"list", "extpacks"}, "Extension Packs: 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        set_faults(c.rules);
        VbmResult r = vbm(c.args);
        EXPECT_TRUE(has(r.output, c.expect)) << r.output;
    }
    set_faults("hostinfo empty\n");
    EXPECT_EQ(vbm({"list", "hostinfo"}).output, "");
    set_faults("session-locked controlvm/pause\n");
    EXPECT_FALSE(has(vbm({"showvminfo", "vm"}).output, "(0x")) << "a targeted rule leaves other commands alone";
    set_faults("no-extpack\n");
    EXPECT_FALSE(has(vbm({"list", "extpacks"}).output, "VBoxVRDP"));
}

// What a caller let its VBoxManage children inherit: the descriptors
// beyond 0 to 2, with what they are, one line for each matching command.
TEST_F(VbmTest, OpenFilesListsTheDescriptorsTheCommandInherited) {
    keep_descriptors_to_self();
    make_vm("vm", "idle");
    set_faults("open-files list\n");
    ok({"list", "vms"});
    vbm_after("exec 7</dev/null 9>>" + quote(slot + "/leak.txt"), {"list", "runningvms"});
    ok({"showvminfo", "vm"});
    std::vector<std::string> lines;
    std::string text = read_file(home + "/VBoxManage.fds");
    for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1)
        lines.push_back(text.substr(p, e - p));
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0], "-q list vms\t");
    EXPECT_EQ(lines[1], "-q list runningvms\t7=/dev/null 9=" + slot + "/leak.txt");
}

TEST_F(VbmTest, HangDelaysTheCommandThenAnswers) {
    set_faults("hang list seconds=1 times=1\n");
    auto t0 = std::chrono::steady_clock::now();
    VbmResult r = vbm({"list", "extpacks"});
    double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(first, 0.95);
    EXPECT_TRUE(has(r.output, "VBoxVRDP"));
    EXPECT_TRUE(has(calls(), "\thanging\t"));
    t0 = std::chrono::steady_clock::now();
    vbm({"list", "extpacks"});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
}

// A duration that is negative or not a number means no wait; it used to
// make the wait loop spin forever.
TEST_F(VbmTest, HangWithABadDurationAnswersAtOnce) {
    for (const char* seconds : {"-1", "nan", "abc"}) {
        SCOPED_TRACE(seconds);
        set_faults(std::string("hang list seconds=") + seconds + "\n");
        auto t0 = std::chrono::steady_clock::now();
        VbmResult r = vbm({"list", "extpacks"});
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
        EXPECT_TRUE(has(r.output, "VBoxVRDP")) << r.output;
    }
}

// The four classifications of start failures: the VERR_ name lands in the
// machine log, the start fails with a code and the machine stays off.
TEST_F(VbmTest, StartErrorWritesItsNameIntoTheMachineLog) {
    make_vm("vm", "idle");
    for (const char* name :
         {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_IN_USE", "VERR_VMX_NO_VMX", "VERR_NO_MEMORY"}) {
        SCOPED_TRACE(name);
        set_faults(std::string("start-error name=") + name + " times=1\n");
        VbmResult r = vbm({"startvm", "vm", "--type", "headless"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.output, "(0x80004005)")) << r.output;
        EXPECT_TRUE(has(vm_log("vm"), name));
        EXPECT_TRUE(has(vm_log("vm"), "Process ID: "));
        EXPECT_EQ(info("vm", "VMState"), "poweroff");
    }
    start("vm");  // the counted rule is used up
}

TEST_F(VbmTest, NoProcessIdLine) {
    make_vm("vm", "idle");
    set_faults("no-process-id\n");
    start("vm");
    EXPECT_FALSE(has(vm_log("vm"), "Process ID: "));
    EXPECT_TRUE(has(vm_log("vm"), "VirtualBox VM "));
}

TEST_F(VbmTest, MachineThatKeepsSavingOrWillNotPowerOff) {
    make_vm("vm", "idle");
    start("vm");
    int pid = log_pid("vm");
    set_faults("no-poweroff\n");
    ok({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(info("vm", "VMState"), "running");
    EXPECT_NE(proc_state(pid), 0);

    set_faults("keep-saving\n");
    ok({"controlvm", "vm", "savestate"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(info("vm", "VMState"), "saving");
    set_faults("");
    ok({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(info("vm", "VMState"), "poweroff");
    EXPECT_EQ(proc_state(pid), 0);
}

TEST_F(VbmTest, GuestCrashAndOutOfMemoryAtAGuestTime) {
    make_vm("vm", "#guestscript\nat 0 log up\n");
    set_faults("guest-oom at=0.2\nguest-crash at=0.6\n");
    start("vm");
    EXPECT_TRUE(eventually([&] { return has(vm_log("vm"), "Guest Log: EXIT_OUT_OF_MEMORY"); }));
    EXPECT_TRUE(wait_state("vm", "aborted"));
    EXPECT_GE(atof(info("vm", "GuestClock").c_str()), 0.2);
}

TEST_F(VbmTest, UnreadableRuleIsReportedAndIgnored) {
    set_faults("explode everything\nversion text=5.0.0r1\n");
    VbmResult r = vbm({"--version"});
    EXPECT_TRUE(has(r.output, "unknown rule 'explode'")) << r.output;
    EXPECT_TRUE(has(r.output, "5.0.0r1\n")) << r.output;
}

// A session lock is a machine's: the rule without a pattern answers for a
// command that addresses a registered machine, naming it by its name also
// when the command gives its UUID, and leaves the other commands alone.
TEST_F(VbmTest, SessionLockedNamesTheAddressedMachine) {
    make_vm("vm", "idle");
    std::string uuid = info("vm", "UUID");
    set_faults("session-locked\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"showvminfo", uuid}, std::vector<std::string>{"controlvm", "vm", "pause"},
          std::vector<std::string>{"sharedfolder", "remove", "vm", "--name", "shared"}}) {
        SCOPED_TRACE(args[0]);
        VbmResult r = vbm(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.output, "The machine 'vm' is already locked for a session (or being unlocked)\n"))
            << r.output;
        EXPECT_TRUE(has(r.output, "(0x80bb0007)")) << r.output;
    }
    VbmResult host = vbm({"list", "hostinfo"});
    EXPECT_EQ(host.status, 0) << host.output;
    EXPECT_TRUE(has(host.output, "Processor count: ")) << host.output;
    EXPECT_TRUE(has(vbm({"showvminfo", "nosuchvm"}).output, "VBOX_E_OBJECT_NOT_FOUND"));
}

// A rule whose values are not of their form is reported and ignored; a
// failure with result code 0 used to answer success's code with exit
// status 1.
TEST_F(VbmTest, RuleWithMalformedValuesIsRefused) {
    make_vm("vm", "idle");
    for (const char* rule : {"fail showvminfo code=junk\n", "fail showvminfo code=0x0\n",
                             "fail showvminfo code=0x800040051\n", "fail showvminfo code=0x80004005 times=two\n"}) {
        SCOPED_TRACE(rule);
        set_faults(rule);
        VbmResult r = vbm({"showvminfo", "vm", "--machinereadable"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has(r.output, "VBoxManage: warning: fault rules: line 1: ")) << r.output;
        EXPECT_TRUE(has(r.output, "the rule is ignored\n")) << r.output;
        EXPECT_TRUE(has(r.output, "VMState=\"poweroff\"")) << r.output;
    }
    set_faults("fail showvminfo code=0x80bb0005\n");
    VbmResult r = vbm({"showvminfo", "vm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "(0x80bb0005)")) << r.output;
}

// The rules a host check is tried with: a host without hardware
// virtualization (list hostinfo says so, every start fails as
// vboxlog_no_vmx_6.1.10.log), without the kernel driver (the warning before
// every answer, a VM process that dies at once), an old release, a Hyper-V
// host, and a console that answers a power-off of a machine already off
// with a code.
TEST_F(VbmTest, RulesAHostCheckIsTriedWith) {
    make_vm("vm", "idle");
    struct Case {
        const char* rules;
        std::vector<std::string> args;
        int status;
        std::vector<const char*> parts;  // each in the answer
    };
    const Case cases[] = {
        {"no-hwvirt\n", {"list", "hostinfo"}, 0,
         {"Processor supports HW virtualization: no\n", "Processor supports nested paging: no\n"}},
        {"no-hwvirt\n", {"startvm", "vm"}, 1,
         {"VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n",
          "Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole\n"}},
        {"no-hwvirt name=VERR_SVM_DISABLED\n", {"startvm", "vm"}, 1,
         {"VBoxManage: error: AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)\n"}},
        {"start-error name=VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT\n", {"startvm", "vm"}, 1,
         {"Raw-mode is unavailable courtesy of Hyper-V (VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT)\n"}},
        {"start-error name=VERR_NEM_VM_CREATE_FAILED\n", {"startvm", "vm"}, 1,
         {"Call to WHvSetupPartition failed: ERROR_SUCCESS (Last=0xc000000d/87) (VERR_NEM_VM_CREATE_FAILED)\n"}},
        {"not-running-code\n", {"controlvm", "vm", "poweroff"}, 1,
         {"VBoxManage: error: Invalid machine state: PoweredOff\n", "(0x80bb0002)"}},
        {"", {"controlvm", "vm", "poweroff"}, 1, {"VBoxManage: error: Machine 'vm' is not currently running\n"}},
        {"no-driver *\n", {"--version"}, 0, {"WARNING: The vboxdrv kernel module is not loaded.", "\n7.0.20r163906\n"}},
        {"no-driver *\n", {"list", "hostinfo"}, 0,
         {"WARNING: The vboxdrv kernel module is not loaded.", "\nProcessor count: "}},
        {"no-driver *\n", {"startvm", "vm"}, 1,
         {"WARNING: The vboxdrv kernel module is not loaded.",
          "has terminated unexpectedly during startup with exit code 1 (0x1)"}},
        {"version text=4.1.24r82872\n", {"--version"}, 0, {"4.1.24r82872\n"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.rules) + k.args[0]);
        set_faults(k.rules);
        VbmResult r = vbm(k.args);
        EXPECT_EQ(r.status, k.status) << r.output;
        for (const char* part : k.parts) EXPECT_TRUE(has(r.output, part)) << part << "\n" << r.output;
        EXPECT_NE(info("vm", "VMState"), "running") << "a start that failed leaves no machine running";
    }
    // A start that fails for want of VT-x says why in the machine's log too.
    set_faults("no-hwvirt\n");
    vbm({"startvm", "vm"});
    EXPECT_TRUE(has(vm_log("vm"), " Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))\n"));
    set_faults("");
    start("vm");
}

// The remote desktop that cannot be loaded says so in the machine's log:
// under the rule, and without the extension pack that brings it before
// 7.2.6 (which carries it in the base package).
TEST_F(VbmTest, UnavailableRemoteDesktopIsLogged) {
    const char* const line = " VRDE: VirtualBox Remote Desktop Extension is not available.\n";
    struct Case {
        const char* release;
        const char* rules;
        bool logged;
    } cases[] = {
        {"7.0.20r163906", "vrde-unavailable\n", true}, {"7.2.6r172322", "vrde-unavailable\n", true},
        {"7.0.20r163906", "no-extpack\n", true},       {"7.2.6r172322", "no-extpack\n", false},
        {"7.2.6r172322", "", false},
    };
    make_vm("vm", "idle");
    ok({"modifyvm", "vm", "--vrde", "on"});
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.release) + " " + k.rules);
        release = k.release;
        set_faults(k.rules);
        start("vm");
        EXPECT_EQ(has(vm_log("vm"), line), k.logged) << vm_log("vm");
        ok({"controlvm", "vm", "poweroff"});
    }
}

// A host that runs out of memory for the guest: the allocator's lines and
// HostMemoryLow, then guru meditation; once powered off the statistics
// follow, tens of KB of them, so the failure is far from the log's end.
TEST_F(VbmTest, HostMemoryLowEndsInGuruMeditationAndStatistics) {
    make_vm("vm", "idle");
    set_faults("host-memory-low at=0.2 rc=VERR_NO_PAGE_MEMORY\n");
    start("vm");
    ASSERT_TRUE(wait_state("vm", "gurumeditation"));
    std::string at_guru = vm_log("vm");
    EXPECT_TRUE(has(at_guru, " PGM: Failed to procure handy pages; rc=VERR_NO_PAGE_MEMORY ")) << at_guru;
    EXPECT_TRUE(has(at_guru, "errorID=HostMemoryLow")) << at_guru;
    EXPECT_FALSE(has(at_guru, "Statistics ***")) << "no statistics while the VM lives";
    ok({"controlvm", "vm", "poweroff"});
    std::string log = vm_log("vm");
    size_t failure = log.find("Failed to procure handy pages"), stats = log.find("*** Statistics ***");
    ASSERT_NE(stats, std::string::npos) << log;
    EXPECT_LT(failure, stats);
    EXPECT_GT(log.size() - failure, 20000u);
    EXPECT_TRUE(has(log.substr(stats), "/Devices/e1000#0/ReceiveBytes ")) << "the 7.0 name of the counter";

    // A guest that powers itself off ends without statistics.
    set_faults("");
    make_vm("clean", "#guestscript\nat 0.1 poweroff\n");
    start("clean");
    ASSERT_TRUE(wait_state("clean", "poweroff"));
    EXPECT_TRUE(eventually([&] { return has(vm_log("clean"), "'DESTROYING' to 'TERMINATED'"); }));
    EXPECT_FALSE(has(vm_log("clean"), "Statistics ***"));
}

// A fail rule's form is one of the three the samples show.
TEST_F(VbmTest, FailRuleFormsAsTheSamplesPrintThem) {
    make_vm("vm", "idle");
    struct Case {
        const char* rule;
        const char* answer;
    } cases[] = {
        {"fail showvminfo code=0x80004005 form=code\n",
         "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - Unspecified error (extended info not available)\n"},
        {"fail showvminfo code=0x80004005 form=progress text=Snapshot operation failed\n",
         "0%...\nProgress state: NS_ERROR_FAILURE\nVBoxManage: error: Snapshot operation failed\n"
         "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - Unspecified error (extended info not available)\n"},
        {"fail showvminfo text=Machine 'vm' is not currently running\n",
         "VBoxManage: error: Machine 'vm' is not currently running\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rule);
        set_faults(k.rule);
        VbmResult r = vbm({"showvminfo", "vm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, k.answer);
    }
    // A complaint without a code is logged with none.
    EXPECT_TRUE(has(last_call(), "\tinjected\t0x00000000\t")) << last_call();
    set_faults("fail showvminfo code=0x80004005 form=wordy\n");
    VbmResult r = vbm({"showvminfo", "vm"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "form 'wordy' is not details, code or progress; the rule is ignored")) << r.output;
}

}  // namespace
