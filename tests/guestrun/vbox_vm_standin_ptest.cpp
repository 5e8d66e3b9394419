// VBOX_VM against the VirtualBox stand-in: the host-info, extension-pack,
// version, traffic and log queries as the stand-in answers them, and its
// fault rules driving the result codes, the retries, the readiness reasons,
// the failure classification and the time limit.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::count_of;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

namespace {

// Drives VBOX_VM through the same calls the program makes, with a VBoxManage from QUERN_BIN_DIR
// answering, and checks return codes, parsed values and the number of retries. A test writes rules
// to the faults file in the tool's user home, calls vm, then compares what came back. PATH,
// VBOX_USER_HOME and the runner hook belong to the whole process, so SetUp installs them before
// the first command and TearDown undoes them after the last.
std::vector<double> waits;
// The function object captures nothing and writes to the namespace-level vector; both outlive
// every fixture, so the pointer handed to the runner stays valid for a whole test.
const VBOX_RUNNER_CALLS RECORDING_WAITS = {[](double s) { waits.push_back(s); }};

// A slot directory with its own VirtualBox user home, the stand-in first on
// PATH, retry waits recorded instead of slept, and a machine name unique to
// the test. Whatever machine the test started is powered off and removed.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = slot.file("vbox_home");
        std::filesystem::create_directories(home);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        const char* path = getenv("PATH");
        // Copied into a string before PATH is changed, because setenv may invalidate what getenv
        // returned.
        old_path = path ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(QUERN_BIN_DIR) + ":" + old_path).c_str(), 1);
        waits.clear();
        set_vbox_runner_calls(&RECORDING_WAITS);
        vm.vbox_user_home = home;
        vm.job_vm_name = vm.vm_name = "quern_standin_test";
    }
    void TearDown() override {
        // Rules left by a test that stopped early would also hit the cleanup commands below, so
        // they go first.
        set_faults("");
        if (machine_created) {
            // The result is ignored: the machine may never have started, or the test may have
            // powered it off already.
            run("controlvm \"{}\" poweroff");
            run("unregistervm \"{}\" --delete ");
        }
        // Hook and PATH are restored only now, since the cleanup commands still need the tool on
        // PATH and recorded waits.
        set_vbox_runner_calls(nullptr);
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("VBOX_USER_HOME");
    }

    void set_faults(const std::string& rules) { write_text(home + "/VBoxManage.faults", rules); }

    // Runs one command on the machine ("{}" is the machine's name) quietly.
    int run(const std::string& format, std::string* output = nullptr) {
        std::string command = format;
        // Replaces each "{}", so controlvm "{}" poweroff becomes controlvm "quern_standin_test"
        // poweroff. The loop ends only while the machine name itself contains no "{}".
        size_t p;
        while ((p = command.find("{}")) != std::string::npos) command.replace(p, 2, vm.vm_name);
        std::string out;
        int rc = vm.vbm_popen(command, out, "test", false, false, 45, false);
        if (output) *output = out;
        return rc;
    }

    void create_machine() {
        // A failed ASSERT leaves this helper only, not the calling test. The flag below then stays
        // false, and TearDown does not try to remove a machine that was never registered.
        ASSERT_EQ(0,
                  run("createvm --name \"{}\" --basefolder \"" + slot.path() + "\" --ostype \"Linux26\" --register"));
        machine_created = true;
    }

    // True when some process other than this one has our VBOX_USER_HOME in
    // its environment: a stand-in or VM process left behind.
    bool process_of_this_test_running() {
        // Entries in environ are separated by NUL bytes. The length 16 counts the leading NUL plus
        // the 15 characters of VBOX_USER_HOME=; without it the string would end at that NUL. The
        // closing NUL keeps a longer path that merely begins with home from matching.
        const std::string needle = std::string("\0VBOX_USER_HOME=", 16) + home + '\0';
        DIR* d = opendir("/proc");
        if (!d) return false;
        bool found = false;
        while (struct dirent* e = readdir(d)) {
            // Names that are not numbers, such as "self", give 0 and are skipped.
            int pid = atoi(e->d_name);
            if (pid <= 0 || pid == getpid()) continue;
            // The NUL put in front lets the needle match the first variable too, which has no
            // separator before it.
            std::string env = '\0' + read_text("/proc/" + std::string(e->d_name) + "/environ");
            if (env.find(needle) != std::string::npos) found = true;
        }
        closedir(d);
        return found;
    }

    SlotDir slot;
    std::string home;
    std::string old_path;
    VBOX_VM vm;
    bool machine_created = false;
};

TEST_F(StandinTest, DetectsVersionHostAndExtensionPack) {
    EXPECT_EQ(0, vm.initialize());
    EXPECT_FALSE(vm.vbox_version.empty());
    EXPECT_EQ(std::string::npos, vm.vbox_version.find('\n'));
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 2, 0)) << vm.vbox_version;
    EXPECT_EQ(home, vm.vbox_user_home);

    // The marker text shows that a successful check leaves the reason alone.
    std::string reason = "untouched";
    EXPECT_TRUE(vm.is_system_ready(reason));
    EXPECT_EQ("untouched", reason);
    EXPECT_TRUE(vm.is_extpack_installed());

    // The same object has just answered true, so a remembered answer would fail here.
    set_faults("no-extpack\n");
    EXPECT_FALSE(vm.is_extpack_installed());
}

// A Linux host without the kernel module prints its warning before the
// version; the version is still read.
TEST_F(StandinTest, VersionBehindTheKernelModuleWarning) {
    setenv("VBOX_STANDIN_VERSION", "5.2.6r120293", 1);
    set_faults("no-driver --version\n");
    int rc = vm.initialize();
    // Unset right after the call, so that later commands see the tool's own version again.
    unsetenv("VBOX_STANDIN_VERSION");
    EXPECT_EQ(0, rc);
    EXPECT_EQ("5.2.6r120293", vm.vbox_version);
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 2, 0));
}

TEST_F(StandinTest, ExtensionPackByRelease) {
    struct Case {
        const char* release;
        const char* rules;
        bool installed;
    };
    // The last case shows that being listed is not enough: a pack whose module line is empty
    // counts as not installed.
    const Case cases[] = {
        {"6.1.10_Ubuntur138449", "", true},
        // 7.1 renamed the pack.
        {"7.1.4r165100", "", true},
        // 7.2.6 lists the pack with an empty "VRDE Module:" line.
        {"7.2.6r172322", "no-vrde-module\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        setenv("VBOX_STANDIN_VERSION", c.release, 1);
        set_faults(c.rules);
        EXPECT_EQ(c.installed, vm.is_extpack_installed());
    }
    unsetenv("VBOX_STANDIN_VERSION");
}

TEST_F(StandinTest, ReadinessReasonsFromFaultRules) {
    struct Case {
        const char* rules;
        const char* reason;
    };
    // An empty answer and a failed query give the same reason; only the driver warning gets one of
    // its own.
    const Case cases[] = {
        {"hostinfo empty\n", "Communication with VM Hypervisor failed."},
        {"fail list text=the host query broke\n", "Communication with VM Hypervisor failed."},
        {"hostinfo no-driver\n", "Please update/recompile VirtualBox kernel drivers."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        set_faults(c.rules);
        std::string reason;
        StderrCapture err(slot.file("stderr.txt"));
        EXPECT_FALSE(vm.is_system_ready(reason));
        err.finish();
        EXPECT_EQ(c.reason, reason);
    }
}

TEST_F(StandinTest, ResultCodesAndRetriesFromFaultRules) {
    struct Case {
        const char* rules;
        int rc;
        size_t attempts;
    };
    // run() asks for no retries, yet a locked session and an unreachable service are tried six
    // times. With times=2 two attempts fail and the third succeeds; the unavailable RPC server is
    // reported after one. The casts are needed because these codes do not fit a positive int.
    const Case cases[] = {
        {"session-locked showvminfo\n", static_cast<int>(0x80BB0007u), 6},
        {"session-locked showvminfo times=2\n", 0, 3},
        {"service-unreachable\n", static_cast<int>(0x80080005u), 6},
        {"rpc-unavailable showvminfo times=1\n", static_cast<int>(0x800706BAu), 1},
    };
    // Created before any rule is set, since service-unreachable names no command and could hit
    // createvm too.
    create_machine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        // A fresh user-home state for the counted rules.
        std::filesystem::remove(home + "/standin/fault-counts");
        set_faults(c.rules);
        // Dropped for each case, so that the count below covers one call only.
        waits.clear();
        std::string output;
        EXPECT_EQ(c.rc, run("showvminfo \"{}\" --machinereadable ", &output));
        // One wait lies between two attempts: five recorded waits mean six attempts, none means
        // one.
        EXPECT_EQ(c.attempts, waits.size() + 1);
        if (c.rc == 0) {
            EXPECT_NE(std::string::npos, output.find("name=\"" + vm.vm_name + "\""));
        }
    }
    set_faults("");
}

TEST_F(StandinTest, MachineLogQueriesAndTraffic) {
    create_machine();
    ASSERT_EQ(0, run("startvm \"{}\" --type headless"));
    std::string log_text;
    // The VM process writes its log header as it starts.
    double deadline = dtime() + 10;
    // Polled because startvm can return before the header is in the log.
    while (dtime() < deadline) {
        vm.get_vm_log(log_text, false);
        if (log_text.find("Process ID: ") != std::string::npos) break;
        quern_sleep(0.1);
    }
    EXPECT_NE(std::string::npos, log_text.find("Process ID: "));
    EXPECT_TRUE(quern_file_exists(slot.file("VBox.log").c_str()));

    // Starting at -1 exposes a query that returns 0 without storing a value.
    double sent = -1, received = -1;
    EXPECT_EQ(0, vm.get_vm_network_bytes_sent(sent));
    EXPECT_EQ(0, vm.get_vm_network_bytes_received(received));
    EXPECT_GE(sent, 0);
    EXPECT_GE(received, 0);
    EXPECT_EQ(0, vm.set_cpu_usage(50));

    EXPECT_EQ(0, run("controlvm \"{}\" poweroff"));
    std::string system_log;
    EXPECT_EQ(0, vm.get_system_log(system_log, true));
}

TEST_F(StandinTest, StartErrorsAreClassifiedFromTheMachineLog) {
    struct Case {
        const char* name;
        bool (VBOX_VM::*test)();
    };
    // Pairs each error name with the one check that must recognise it.
    const Case cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_VM::is_logged_failure_vm_extensions_disabled},
        {"VERR_SVM_IN_USE", &VBOX_VM::is_logged_failure_vm_extensions_in_use},
        {"VERR_VMX_NO_VMX", &VBOX_VM::is_logged_failure_vm_extensions_not_supported},
        {"VERR_NO_MEMORY", &VBOX_VM::is_logged_failure_host_out_of_memory},
        // The names of today's releases.
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", &VBOX_VM::is_logged_failure_vm_extensions_disabled},
        {"VERR_VMX_MSR_VMX_DISABLED", &VBOX_VM::is_logged_failure_vm_extensions_disabled},
        {"VERR_NEM_NOT_AVAILABLE", &VBOX_VM::is_logged_failure_vm_extensions_in_use},
        {"VERR_NO_LOW_MEMORY", &VBOX_VM::is_logged_failure_host_out_of_memory},
    };
    create_machine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the times=1 rule could count as used up by the previous case.
        std::filesystem::remove(home + "/standin/fault-counts");
        set_faults(std::string("start-error name=") + c.name + " times=1\n");
        // The return code is not checked; the log decides the outcome.
        run("startvm \"{}\" --type headless");
        double deadline = dtime() + 10;
        // Cleared so the previous case's text cannot be classified again. The loop then fetches
        // until this case's name appears, as an early fetch may still return the older log.
        vm.vm_log.clear();
        while (dtime() < deadline && vm.vm_log.find(c.name) == std::string::npos) {
            vm.get_vm_log(vm.vm_log, true);
            quern_sleep(0.1);
        }
        EXPECT_TRUE((vm.*c.test)());
        // Each check adds 0 or 1, so a sum of 1 means that no other check claims the same error.
        int hits = vm.is_logged_failure_vm_extensions_disabled() + vm.is_logged_failure_vm_extensions_in_use() +
                   vm.is_logged_failure_vm_extensions_not_supported() + vm.is_logged_failure_host_out_of_memory();
        EXPECT_EQ(1, hits);
        // Let the failed start settle before the next one.
        deadline = dtime() + 10;
        std::string info;
        while (dtime() < deadline) {
            run("showvminfo \"{}\" --machinereadable ", &info);
            if (info.find("VMState=\"poweroff\"") != std::string::npos) break;
            quern_sleep(0.1);
        }
    }
    set_faults("");
}

TEST_F(StandinTest, HangingToolIsEndedAtItsDeadline) {
    set_faults("hang list seconds=60\n");
    std::string command = "list hostinfo ";
    std::string output;
    double start = dtime();
    EXPECT_EQ(ERR_TIMEOUT, vm.vbm_popen(command, output, "host info", false, false, 1, true));
    // Far below the 60 seconds of the hang, so the call cannot have returned because the tool
    // finished; the slack above the 1 second limit allows for ending it.
    EXPECT_LT(dtime() - start, 10);
    // Killed processes may take a moment to vanish, so they get up to 5 seconds; the fresh scan
    // after the loop decides.
    double deadline = dtime() + 5;
    while (dtime() < deadline && process_of_this_test_running()) quern_sleep(0.05);
    EXPECT_FALSE(process_of_this_test_running());
    set_faults("");
}

}  // namespace
