// The stand-in's VM process and guest: run control, guest scripts, guest
// time across snapshots, CPU cap, traffic counters and crashes.
#include "tests/standins/vboxmanage/vbm_fixture.h"

#include <algorithm>

#include "guestrun/floppyio.h"

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t line_count(const std::string& s) {
    return std::count(s.begin(), s.end(), '\n');
}

// CPU seconds (user + system) of a process, from /proc.
double cpu_seconds(int pid) {
    std::string stat = VbmTest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; i++) {
        if (i == 14 || i == 15) ticks += atof(field.c_str());
        if (i == 15) break;
    }
    return ticks / sysconf(_SC_CLK_TCK);
}

double counter(const std::string& stats) {
    size_t pos = stats.find("c=\"");
    return pos == std::string::npos ? -1 : atof(stats.c_str() + pos + 3);
}

TEST_F(VbmTest, PauseAndResumeStopAndContinueTheVmProcess) {
    make_vm("vm", "not a script: the guest idles");
    start("vm");
    EXPECT_EQ(info("vm", "VMState"), "running");
    int pid = log_pid("vm");
    ASSERT_GT(pid, 0);
    EXPECT_NE(proc_state(pid), 0);
    EXPECT_TRUE(has(vm_log("vm"), "the guest idles"));
    EXPECT_TRUE(has(vbm({"startvm", "vm"}).output, "(0x80bb0007)"));

    ok({"controlvm", "vm", "pause"});
    EXPECT_EQ(info("vm", "VMState"), "paused");
    EXPECT_TRUE(eventually([&] { return proc_state(pid) == 'T'; }));
    EXPECT_TRUE(has(vbm({"controlvm", "vm", "pause"}).output, "(0x80bb0002)"));

    ok({"controlvm", "vm", "resume"});
    EXPECT_EQ(info("vm", "VMState"), "running");
    EXPECT_TRUE(eventually([&] { return proc_state(pid) != 'T'; }));

    ok({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(info("vm", "VMState"), "poweroff");
    EXPECT_EQ(proc_state(pid), 0) << "poweroff returns after the VM process has ended";
    EXPECT_TRUE(has(vbm({"controlvm", "vm", "pause"}).output, "(0x80bb0002)"));
    EXPECT_TRUE(has(read_file(home + "/VBoxSVC.log"), "Spawned VM process"));
}

TEST_F(VbmTest, GuestScriptWritesLogsFilesAndReadsTheFloppy) {
    make_vm("vm",
            "#guestscript\n"
            "at 0 log job starting\n"
            "at 0.2 append progress.txt 0.25\n"
            "at 0.4 append progress.txt 0.5\n"
            "at 0.4 floppy from_floppy.txt\n"
            "at 0.6 create trickle_msg <trickle>\\n  <a>1</a>\\n</trickle>\n"
            "at 0.8 create done finished\n"
            "at 0.8 oom\n"
            "at 1.0 poweroff\n",
            true);
    std::string image = slot + "/vm_floppy.img";
    {
        FloppyIO host(image.c_str(), 0);
        ASSERT_EQ(host.send("QUERN_USERNAME=alice\n"), 21);
    }
    start("vm");
    ASSERT_TRUE(wait_state("vm", "poweroff"));
    EXPECT_EQ(read_file(slot + "/shared/progress.txt"), "0.25\n0.5\n");
    EXPECT_EQ(read_file(slot + "/shared/from_floppy.txt"), "QUERN_USERNAME=alice\n");
    EXPECT_EQ(read_file(image)[28670], 0) << "the guest's read lowers the host's control byte";
    EXPECT_EQ(read_file(slot + "/shared/trickle_msg"), "<trickle>\n  <a>1</a>\n</trickle>");
    EXPECT_EQ(read_file(slot + "/shared/done"), "finished");
    std::string log = vm_log("vm");
    EXPECT_TRUE(has(log, " Guest Log: job starting\n"));
    EXPECT_TRUE(has(log, " Guest Log: EXIT_OUT_OF_MEMORY\n"));
    // Time stamps as VirtualBox writes them: hours:minutes:seconds.micro.
    int h, m, s, us;
    EXPECT_EQ(sscanf(log.c_str(), "%d:%d:%d.%d ", &h, &m, &s, &us), 4) << log.substr(0, 80);
}

// The guest waits for the host's floppy message, as the application writes
// it only once the machine runs; actions behind the read wait with it.
TEST_F(VbmTest, FloppyReadWaitsForTheHostsMessage) {
    make_vm("vm",
            "#guestscript\n"
            "at 0 floppy got.txt\n"
            "at 0 create after.txt read\n"
            "at 0.1 floppy nothing.txt 0.3\n",
            true);
    std::string image = slot + "/vm_floppy.img";
    FloppyIO host(image.c_str(), 0);
    start("vm");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(exists(slot + "/shared/after.txt"));
    ASSERT_EQ(host.send("late message"), 12);
    EXPECT_TRUE(eventually([&] { return exists(slot + "/shared/after.txt"); }));
    EXPECT_EQ(read_file(slot + "/shared/got.txt"), "late message");
    // No second message: the read gives up after its wait and finds the area
    // already taken (lowered control byte, same text still in the area).
    EXPECT_TRUE(eventually([&] { return exists(slot + "/shared/nothing.txt"); }));
}

// A task resumed from a checkpoint repeats no guest work and skips none.
TEST_F(VbmTest, RestoredSnapshotResumesGuestTime) {
    std::string script = "#guestscript\n";
    const int steps = 16;
    for (int i = 0; i < steps; i++) {
        script += "at " + std::to_string(0.15 * i) + " append steps.txt " + std::to_string(i) + "\n";
    }
    script += "at 2.5 poweroff\n";
    make_vm("vm", script);
    std::string steps_file = slot + "/shared/steps.txt";
    start("vm");
    ASSERT_TRUE(eventually([&] { return line_count(read_file(steps_file)) >= 4; }));

    ok({"controlvm", "vm", "pause"});
    std::string clock = info("vm", "GuestClock");
    ok({"snapshot", "vm", "take", "quern_5"});
    ok({"controlvm", "vm", "poweroff"});
    std::string done_before = read_file(steps_file);

    ok({"snapshot", "vm", "restorecurrent"});
    EXPECT_EQ(info("vm", "VMState"), "saved");
    EXPECT_EQ(info("vm", "GuestClock"), clock);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "poweroff"));
    std::string expected;
    for (int i = 0; i < steps; i++) expected += std::to_string(i) + "\n";
    EXPECT_EQ(read_file(steps_file), expected) << "before the restore:\n" << done_before;
    EXPECT_GE(atof(info("vm", "GuestClock").c_str()), 2.5);
}

TEST_F(VbmTest, SaveStateAndLiveSnapshotKeepTheGuestClock) {
    make_vm("vm", "#guestscript\nat 0 log up\n");
    start("vm");
    ASSERT_TRUE(eventually([&] { return atof(info("vm", "GuestClock").c_str()) > 0.3; }));
    ok({"snapshot", "vm", "take", "live"});
    EXPECT_EQ(info("vm", "VMState"), "running");
    int pid = log_pid("vm");
    ok({"controlvm", "vm", "savestate"});
    EXPECT_EQ(info("vm", "VMState"), "saved");
    EXPECT_EQ(proc_state(pid), 0);
    double saved_at = atof(info("vm", "GuestClock").c_str());
    EXPECT_GT(saved_at, 0.3);

    start("vm");
    EXPECT_NE(log_pid("vm"), pid);
    EXPECT_TRUE(has(vm_log("vm"), "Process ID: ")) << "a new log for the new process";
    EXPECT_GE(atof(info("vm", "GuestClock").c_str()), saved_at);
    EXPECT_TRUE(exists(slot + "/vm/Logs/VBox.log.1")) << "the previous run's log is kept";

    // Powered off, the guest loses its state: the next start boots afresh.
    ok({"controlvm", "vm", "poweroff"});
    start("vm");
    EXPECT_LT(atof(info("vm", "GuestClock").c_str()), saved_at);
}

TEST_F(VbmTest, GuestEndingsSetTheMachineState) {
    struct Case {
        const char* script;
        const char* state;
        bool process_lives;
    };
    const Case cases[] = {
        {"#guestscript\nat 0.2 crash\n", "aborted", false},
        {"#guestscript\nat 0.2 crash gurumeditation\n", "gurumeditation", true},
        {"#guestscript\nat 0.2 poweroff\n", "poweroff", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        make_vm("vm", c.script);
        start("vm");
        int pid = log_pid("vm");
        EXPECT_TRUE(wait_state("vm", c.state)) << info("vm", "VMState");
        EXPECT_EQ(proc_state(pid) != 0, c.process_lives);
        if (c.process_lives) ok({"controlvm", "vm", "poweroff"});
        ok({"unregistervm", "vm", "--delete"});
    }
}

TEST_F(VbmTest, KilledVmProcessReadsAsAbortedAndCanStartAgain) {
    make_vm("vm", "idle");
    start("vm");
    int pid = log_pid("vm");
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    EXPECT_TRUE(wait_state("vm", "aborted"));
    EXPECT_TRUE(has(vbm({"controlvm", "vm", "poweroff"}).output, "(0x80bb0002)"));
    start("vm");
    EXPECT_EQ(info("vm", "VMState"), "running");
}

TEST_F(VbmTest, CpuExecutionCapLimitsTheBurn) {
    make_vm("vm", "#guestscript\nat 0 cpu 100\n");
    EXPECT_TRUE(has(vbm({"controlvm", "vm", "cpuexecutioncap", "10"}).output, "(0x80bb0002)"));
    start("vm");
    ok({"controlvm", "vm", "cpuexecutioncap", "10"});
    EXPECT_EQ(info("vm", "cpuexecutioncap"), "10");
    int pid = log_pid("vm");
    double cpu0 = cpu_seconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT((cpu_seconds(pid) - cpu0) / wall, 0.4);
}

TEST_F(VbmTest, TrafficCountersGrowWhileConnectedWithinTheLimit) {
    make_vm("vm", "#guestscript\nat 0 net 100000 50000\n");
    start("vm");
    const std::vector<std::string> sent = {"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"};
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(counter(ok(sent)), 0) << "the cable starts disconnected";

    ok({"controlvm", "vm", "setlinkstate1", "on"});
    EXPECT_TRUE(eventually([&] { return counter(ok(sent)) > 1000; }));
    std::string received = ok({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_TRUE(has(received, "name=\"/Devices/e1000#0/ReceiveBytes\""));
    EXPECT_FALSE(has(received, "TransmitBytes"));

    ok({"bandwidthctl", "vm", "set", "vm_net", "--limit", "1K"});
    double before = counter(ok(sent));
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double after = counter(ok(sent));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(after - before, 1024 * (wall + 0.6));
    EXPECT_GT(after, before);

    ok({"controlvm", "vm", "setlinkstate1", "off"});
    before = counter(ok(sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(counter(ok(sent)) - before, 1024 * 0.2);
}

}  // namespace
