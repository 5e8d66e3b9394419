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

}  // namespace
