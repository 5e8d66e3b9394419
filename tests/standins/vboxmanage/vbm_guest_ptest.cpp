// The stand-in's VM process and guest: run control, guest scripts, guest
// time across snapshots, CPU cap, traffic counters and crashes.
#include "tests/standins/vboxmanage/vbm_fixture.h"

#include <thread>

#include <algorithm>

#include "lib/floppyio.h"

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts line feeds, so a last line still being written without its end does not count: "0\n1"
// gives 1.
size_t line_count(const std::string& s) {
    return std::count(s.begin(), s.end(), '\n');
}

// CPU seconds (user + system) of a process, from /proc.
double cpu_seconds(int pid) {
    std::string stat = VbmTest::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field of the stat line is the command name in parentheses, which may itself hold
    // spaces or parentheses. Searching from the end finds the one that closes it, and the fields
    // after it can be split at blanks.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because the text after ") " begins with field 3, the state letter.
    // Fields 14 and 15 are the user and system time in clock ticks; nothing behind them is needed.
    for (int i = 3; rest >> field; i++) {
        if (i == 14 || i == 15) ticks += atof(field.c_str());
        if (i == 15) break;
    }
    // Ticks become seconds through the system's own rate: 50 ticks at 100 per second are 0.5.
    return ticks / sysconf(_SC_CLK_TCK);
}

double counter(const std::string& stats) {
    // Takes the first c="..." attribute of the output, and atof stops at the closing quote. Output
    // without a counter gives -1, so a test that expects 0 also proves that the counter is there.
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
    // No console, no result code (err_controlvm_not_running_5.x.txt).
    VbmResult off = vbm({"controlvm", "vm", "pause"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.output, "VBoxManage: error: Machine 'vm' is not currently running\n");
    EXPECT_TRUE(has(read_file(home + "/VBoxSVC.log"), "Spawned VM process"));
}

TEST_F(VbmTest, GuestScriptWritesLogsFilesAndReadsTheFloppy) {
    // The actions run in order of guest time and the poweroff comes last, so once the machine
    // reads as powered off all files are complete. The doubled backslashes leave a literal \n in
    // the script, which the guest writes as a line feed. The closing true adds the floppy that the
    // floppy action reads.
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
        // The message is put on the image before the machine starts, and the block ends the host's
        // FloppyIO object first. send returns the number of bytes sent: 21 for the text with its
        // line feed.
        FloppyIO host(image.c_str(), 0);
        ASSERT_EQ(host.send("QUERN_USERNAME=alice\n"), 21);
    }
    start("vm");
    ASSERT_TRUE(wait_state("vm", "poweroff"));
    // append ends each entry with a line feed, while create below writes its text exactly as
    // given, without one.
    EXPECT_EQ(read_file(slot + "/shared/progress.txt"), "0.25\n0.5\n");
    EXPECT_EQ(read_file(slot + "/shared/from_floppy.txt"), "QUERN_USERNAME=alice\n");
    // Offset 28670 is the last byte but one of the 28672 byte image that make_vm creates.
    EXPECT_EQ(read_file(image)[28670], 0) << "the guest's read lowers the host's control byte";
    EXPECT_EQ(read_file(slot + "/shared/trickle_msg"), "<trickle>\n  <a>1</a>\n</trickle>");
    EXPECT_EQ(read_file(slot + "/shared/done"), "finished");
    std::string log = vm_log("vm");
    EXPECT_TRUE(has(log, " Guest Log: job starting\n"));
    EXPECT_TRUE(has(log, " Guest Log: EXIT_OUT_OF_MEMORY\n"));
    // Time stamps as VirtualBox writes them: hours:minutes:seconds.micro.
    int h, m, s, us;
    // sscanf returns the number of fields it converted, so 4 means that the log's first line
    // starts with a complete time stamp.
    EXPECT_EQ(sscanf(log.c_str(), "%d:%d:%d.%d ", &h, &m, &s, &us), 4) << log.substr(0, 80);
}

// The guest waits for the host's floppy message, as the application writes
// it only once the machine runs; actions behind the read wait with it.
TEST_F(VbmTest, FloppyReadWaitsForTheHostsMessage) {
    // The number after nothing.txt is how long that read waits for a message. The first read names
    // no such limit and has to outlast the 500 ms pause below.
    make_vm("vm",
            "#guestscript\n"
            "at 0 floppy got.txt\n"
            "at 0 create after.txt read\n"
            "at 0.1 floppy nothing.txt 0.3\n",
            true);
    std::string image = slot + "/vm_floppy.img";
    FloppyIO host(image.c_str(), 0);
    start("vm");
    // Both actions at time 0 are due long before this pause ends, so a missing after.txt shows
    // that the unanswered read holds back the action behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(exists(slot + "/shared/after.txt"));
    ASSERT_EQ(host.send("late message"), 12);
    // Waiting for after.txt rather than got.txt makes the next check sound: the guest creates it
    // only after the read has finished and stored its text.
    EXPECT_TRUE(eventually([&] { return exists(slot + "/shared/after.txt"); }));
    EXPECT_EQ(read_file(slot + "/shared/got.txt"), "late message");
    // No second message: the read gives up after its wait and finds the area
    // already taken (lowered control byte, same text still in the area).
    EXPECT_TRUE(eventually([&] { return exists(slot + "/shared/nothing.txt"); }));
}

// A task resumed from a checkpoint repeats no guest work and skips none.
TEST_F(VbmTest, RestoredSnapshotResumesGuestTime) {
    std::string script = "#guestscript\n";
    // Sixteen steps 0.15 s apart run from guest time 0 to 2.25, so the poweroff at 2.5 comes after
    // the last one.
    const int steps = 16;
    for (int i = 0; i < steps; i++) {
        script += "at " + std::to_string(0.15 * i) + " append steps.txt " + std::to_string(i) + "\n";
    }
    script += "at 2.5 poweroff\n";
    make_vm("vm", script);
    std::string steps_file = slot + "/shared/steps.txt";
    start("vm");
    // The fourth line is due at guest time 0.45, so the snapshot falls in the middle of the
    // script, with steps on both sides of it.
    ASSERT_TRUE(eventually([&] { return line_count(read_file(steps_file)) >= 4; }));

    // The pause holds the guest clock still, so the value read next is the one the snapshot stores
    // and can be compared exactly after the restore.
    ok({"controlvm", "vm", "pause"});
    std::string clock = info("vm", "GuestClock");
    ok({"snapshot", "vm", "take", "quern_5"});
    ok({"controlvm", "vm", "poweroff"});
    // Read after the poweroff, when no guest can add to it. It only serves the failure message
    // below.
    std::string done_before = read_file(steps_file);

    // The restore rewinds the machine but not steps.txt, which lies in a host directory. A step
    // run twice would therefore appear twice in the file, and a skipped one would be missing.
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
    // A clock clearly above zero is needed: the checks below tell a resumed guest from a freshly
    // booted one by this value.
    ASSERT_TRUE(eventually([&] { return atof(info("vm", "GuestClock").c_str()) > 0.3; }));
    // Here "live" is only the snapshot's name. Without the --live option the machine still has to
    // be running again when the command returns.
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
    // A fresh boot counts from zero, and saved_at is above 0.3, so a query made right after the
    // start reads less. A restored clock would read at least saved_at.
    EXPECT_LT(atof(info("vm", "GuestClock").c_str()), saved_at);
}

TEST_F(VbmTest, GuestEndingsSetTheMachineState) {
    struct Case {
        const char* script;
        const char* state;
        // Whether the VM process outlives the guest's end: a guru meditation leaves it in place, a
        // crash or a poweroff ends it.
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
        // A process that is still there is powered off before its machine is deleted. Each round
        // creates "vm" anew, so the old one has to be gone by then.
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
    EXPECT_EQ(vbm({"controlvm", "vm", "poweroff"}).output, "VBoxManage: error: Machine 'vm' is not currently running\n");
    start("vm");
    EXPECT_EQ(info("vm", "VMState"), "running");
}

TEST_F(VbmTest, CpuExecutionCapLimitsTheBurn) {
    make_vm("vm", "#guestscript\nat 0 cpu 100\n");
    EXPECT_TRUE(has(vbm({"controlvm", "vm", "cpuexecutioncap", "10"}).output, "is not currently running\n"));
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
    // make_vm configures the adapter with its cable off, so the script's traffic must not count
    // yet. A result of 0 rather than -1 shows that the counter was found.
    EXPECT_EQ(counter(ok(sent)), 0) << "the cable starts disconnected";

    ok({"controlvm", "vm", "setlinkstate1", "on"});
    EXPECT_TRUE(eventually([&] { return counter(ok(sent)) > 1000; }));
    std::string received = ok({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_TRUE(has(received, "name=\"/Devices/e1000#0/ReceiveBytes\""));
    EXPECT_FALSE(has(received, "TransmitBytes"));

    // vm_net is the bandwidth group that make_vm created with a limit of 1024G, which did not hold
    // the traffic back noticeably. 1K means 1024 bytes per second, as the bound below reckons.
    ok({"bandwidthctl", "vm", "set", "vm_net", "--limit", "1K"});
    double before = counter(ok(sent));
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double after = counter(ok(sent));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The 0.6 s on top allows for traffic that falls outside the measured time. With a wall time
    // of 1.0 s, at most 1638 bytes may have been added.
    EXPECT_LE(after - before, 1024 * (wall + 0.6));
    EXPECT_GT(after, before);

    ok({"controlvm", "vm", "setlinkstate1", "off"});
    before = counter(ok(sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Bytes already under way may still be counted after the cable is off, but no more than 0.2 s
    // worth at the limit: 204 bytes.
    EXPECT_LE(counter(ok(sent)) - before, 1024 * 0.2);
}

// The "Changing the VM state" lines of one log, as (from, to) pairs.
std::vector<std::pair<std::string, std::string>> vm_state_changes(const std::string& log) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(log);
    std::string line;
    // The scan below reads at most 63 characters for each name, which leaves room for the
    // terminating zero.
    char from[64], to[64];
    while (std::getline(in, line)) {
        size_t at = line.find("Changing the VM state from '");
        if (at != std::string::npos &&
            sscanf(line.c_str() + at, "Changing the VM state from '%63[^']' to '%63[^']'", from, to) == 2) {
            out.emplace_back(from, to);
        }
    }
    return out;
}

// Every state line of a VM process's log starts where the one before ended,
// in the VM's own upper-case names, whichever command or event made the
// move (a pause, a snapshot, a save, a poweroff, the boot).
TEST_F(VbmTest, VmStateLinesFormOneChainPerProcess) {
    make_vm("vm", "idle");
    start("vm");
    ok({"controlvm", "vm", "pause"});
    ok({"snapshot", "vm", "take", "s1"});
    ok({"controlvm", "vm", "resume"});
    ok({"snapshot", "vm", "take", "s2", "--live"});
    ok({"snapshot", "vm", "take", "s3"});
    // Saving ends the first VM process, and the next start moves its log to VBox.log.1. The loop
    // below thus checks one complete chain for each of the two processes.
    ok({"controlvm", "vm", "savestate"});
    start("vm");
    ok({"controlvm", "vm", "poweroff"});
    for (const char* file : {"VBox.log.1", "VBox.log"}) {
        SCOPED_TRACE(file);
        std::string log = read_file(slot + "/vm/Logs/" + file);
        auto changes = vm_state_changes(log);
        // Stops the test on a short list, because front() here and back() further down need at
        // least one entry.
        ASSERT_GE(changes.size(), 5u) << log;
        EXPECT_EQ(changes.front().first, "CREATING") << log;
        for (size_t i = 0; i < changes.size(); i++) {
            for (const std::string& name : {changes[i].first, changes[i].second}) {
                EXPECT_EQ(name.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << name;
            }
            if (i > 0) {
                EXPECT_EQ(changes[i].first, changes[i - 1].second) << log;
            }
        }
        // The file is read anew on each poll, since the process may write its last state line only
        // after the command that ended it has returned.
        EXPECT_TRUE(eventually(
            [&] { return vm_state_changes(read_file(slot + "/vm/Logs/" + file)).back().second == "TERMINATED"; }));
    }
    std::string first = read_file(slot + "/vm/Logs/VBox.log.1");
    EXPECT_TRUE(has(first, "from 'RUNNING' to 'RUNNING_LS'")) << "the live snapshot";
    EXPECT_TRUE(has(first, "from 'SUSPENDED' to 'SAVING'")) << "the snapshot of the paused machine";
    EXPECT_TRUE(has(vm_log("vm"), "from 'CREATED' to 'LOADING'")) << "the restore of the saved state";
}

// A snapshot of a machine with a VM process: --live lets a running machine
// run on (livesnapshotting); without it a running machine is paused for the
// snapshot and resumed; a paused one shows onlinesnapshotting (5.0+) and
// stays paused. The moves are the service log's.
TEST_F(VbmTest, SnapshotStatesOfAMachineThatRuns) {
    struct Case {
        bool paused;
        bool live;
        // The state changes expected in the service log, in this order.
        std::vector<std::string> moves;
        const char* after;
    };
    const Case cases[] = {
        {false, true, {"'running' -> 'livesnapshotting'", "'livesnapshotting' -> 'running'"}, "running"},
        {false,
         false,
         {"'running' -> 'onlinesnapshotting'", "'onlinesnapshotting' -> 'paused'", "'paused' -> 'running'"},
         "running"},
        {true, false, {"'paused' -> 'onlinesnapshotting'", "'onlinesnapshotting' -> 'paused'"}, "paused"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.paused ? "paused" : "running") + (k.live ? " --live" : ""));
        make_vm("vm", "idle");
        start("vm");
        if (k.paused) ok({"controlvm", "vm", "pause"});
        std::string before = read_file(home + "/VBoxSVC.log");
        std::vector<std::string> take = {"snapshot", "vm", "take", "s"};
        if (k.live) take.push_back("--live");
        ok(take);
        // Only what the log gained since `before` is searched. The log is shared by all rounds, so
        // moves of an earlier round could otherwise satisfy this one.
        std::string svc = read_file(home + "/VBoxSVC.log").substr(before.size());
        size_t at = 0;
        for (const std::string& move : k.moves) {
            // Each search starts where the previous move was found, which checks the order as
            // well. Once a move is missing, `at` is npos and the moves after it are reported too.
            at = svc.find("state " + move, at);
            EXPECT_NE(at, std::string::npos) << move << " in\n" << svc;
        }
        EXPECT_EQ(info("vm", "VMState"), k.after);
        int pid = log_pid("vm");
        // Compares two truth values, so it fails both for a paused machine whose process runs and
        // for a running machine whose process is stopped.
        EXPECT_TRUE(eventually([&] { return (proc_state(pid) == 'T') == k.paused; })) << "stopped exactly while paused";
        ok({"controlvm", "vm", "poweroff"});
        ok({"unregistervm", "vm", "--delete"});
    }
}

// A saved machine whose VM process dies while it restores: "aborted-saved"
// from 7.0 on, which keeps the saved state (the next start restores it);
// "aborted" before. startvm fails, and the move is in the service log.
TEST_F(VbmTest, RestoreThatDiesLeavesAbortedSaved) {
    struct Case {
        const char* release;
        const char* state;
    };
    for (const Case& k : {Case{"7.0.20r163906", "aborted-saved"}, Case{"6.1.16r140961", "aborted"}}) {
        SCOPED_TRACE(k.release);
        // vbm passes this on in the environment of each command, so the whole round, from the
        // creation to the deletion, runs as the same release.
        release = k.release;
        make_vm("vm", "#guestscript\nat 0 log up\n");
        start("vm");
        ASSERT_TRUE(eventually([&] { return atof(info("vm", "GuestClock").c_str()) > 0.3; }));
        ok({"controlvm", "vm", "savestate"});
        double saved_at = atof(info("vm", "GuestClock").c_str());
        // Set only after the state is saved and removed right after the failed start. Rules stay
        // in their file until it is rewritten, so the second start would die as well.
        set_faults("restore-crash\n");
        VbmResult r = vbm({"startvm", "vm", "--type", "headless"});
        set_faults("");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.output, "(0x80004005)")) << r.output;
        EXPECT_EQ(info("vm", "VMState"), k.state);
        std::string other = vbm({"list", "runningvms"}).output;  // settles nothing; a reader
        EXPECT_FALSE(has(other, "\"vm\""));
        ok({"bandwidthctl", "vm", "list"});  // a writer: settles and stores
        EXPECT_TRUE(has(read_file(home + "/VBoxSVC.log"), "state 'restoring' -> 'aborted-saved'"));
        start("vm");
        // A clock that did not fall behind the saved one proves a restore; a fresh boot would
        // begin again at zero.
        EXPECT_GE(atof(info("vm", "GuestClock").c_str()), saved_at) << "the saved state was kept";
        ok({"controlvm", "vm", "poweroff"});
        ok({"unregistervm", "vm", "--delete"});
    }
}

// A VM process that is gone is settled once: the first command that edits
// the machine stores it aborted and notes it once in each log, however
// many commands follow and whether they change anything.
TEST_F(VbmTest, LostVmProcessIsSettledOnceAndStored) {
    make_vm("vm", "idle");
    start("vm");
    kill(log_pid("vm"), SIGKILL);
    EXPECT_TRUE(wait_state("vm", "aborted"));
    // The first command of the first round settles the machine. The second round shows that
    // commands on a settled machine add no further note.
    for (int i = 0; i < 2; i++) {
        ok({"bandwidthctl", "vm", "list"});
        // Run through vbm rather than ok because success is not the point: a pause has no running
        // machine here, and the folder name is already taken.
        vbm({"debugvm", "vm", "statistics"});
        vbm({"controlvm", "vm", "pause"});
        vbm({"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", slot + "/shared"});
    }
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count(vm_log("vm"), "has ended unexpectedly"), 1u) << vm_log("vm");
    EXPECT_EQ(count(read_file(home + "/VBoxSVC.log"), "state 'running' -> 'aborted'"), 1u);
    // The line feeds on both sides match the whole line, so "state=aborted-saved" would not pass.
    EXPECT_TRUE(has(read_file(slot + "/vm/vm.vbox"), "\nstate=aborted\n"));
}

// A permanent shared folder is a setting: refused while the machine runs,
// and a machine whose process is gone is settled before it is changed. A
// transient one is the running VM's: it needs the VM process and goes when
// the process ends, and the guest writes into it while it lasts.
TEST_F(VbmTest, SharedFoldersOfARunningMachine) {
    make_vm("vm", "#guestscript\nat 0.5 create hello.txt hi\n");
    ok({"sharedfolder", "remove", "vm", "--name", "shared"});
    mkdir((slot + "/other").c_str(), 0755);
    VbmResult early =
        vbm({"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", slot + "/shared", "--transient"});
    EXPECT_TRUE(has(early.output, "is not currently running\n")) << "a transient folder needs a running machine: "
                                                                  << early.output;
    start("vm");
    std::string before = read_file(slot + "/vm/vm.vbox");
    VbmResult permanent = vbm({"sharedfolder", "add", "vm", "--name", "other", "--hostpath", slot + "/other"});
    EXPECT_TRUE(has(permanent.output, "(0x80bb0007)")) << permanent.output;
    EXPECT_EQ(info("vm", "SharedFolderNameMachineMapping1"), "");
    ok({"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", slot + "/shared", "--transient"});
    EXPECT_EQ(info("vm", "SharedFolderNameTransientMapping1"), "shared");
    EXPECT_TRUE(eventually([&] { return read_file(slot + "/shared/hello.txt") == "hi"; }));
    ok({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(info("vm", "SharedFolderNameTransientMapping1"), "") << "gone with the VM process";

    start("vm");
    kill(log_pid("vm"), SIGKILL);
    EXPECT_TRUE(wait_state("vm", "aborted"));
    ok({"sharedfolder", "add", "vm", "--name", "other", "--hostpath", slot + "/other"});
    EXPECT_EQ(info("vm", "SharedFolderNameMachineMapping1"), "other");
    EXPECT_TRUE(has(read_file(slot + "/vm/vm.vbox"), "\nstate=aborted\n")) << "no stale running state written back";
}

// A guest script's own errors are the guest's messages: guest log lines in
// the time-stamped form of vboxlog_guestlog_4.3.20_bios.log, each later
// than the one before, so a reader that echoes each time stamp once sees
// every one.
TEST_F(VbmTest, GuestScriptErrorsAreGuestLogLines) {
    make_vm("vm",
            "#guestscript\n"
            "at 0 apend progress.txt 0.1\n"
            "at 0 log starting\n"
            "soon log later\n"
            "at 0.2 create ../outside x\n");
    start("vm");
    const std::string guest_line = "##:##:##.###### Guest Log: *";
    std::string real = read_file(std::string(QUERN_TEST_DATA_DIR) + "/vbox-samples/vboxlog_guestlog_4.3.20_bios.log");
    std::istringstream sample_lines(real);
    std::string line;
    while (std::getline(sample_lines, line)) {
        if (has(line, "Guest Log:")) {
            EXPECT_TRUE(fits_shape(line, guest_line)) << line;
        }
    }
    // The bad file name is reported last, at guest time 0.2. Waiting for it ensures that the other
    // messages are in the log before they are counted.
    EXPECT_TRUE(eventually([&] { return has(vm_log("vm"), "bad file name"); })) << vm_log("vm");
    std::vector<std::string> guest;
    std::istringstream log(vm_log("vm"));
    while (std::getline(log, line)) {
        if (has(line, "Guest Log:")) guest.push_back(line);
    }
    const char* expected[] = {
        "Guest Log: guest script: line 2: unknown action 'apend'",
        "Guest Log: guest script: line 4: expected 'at <seconds> <action> ...'",
        "Guest Log: starting",
        "Guest Log: guest script: line 5: bad file name '../outside'",
    };
    // An exact count is required before the loop, which uses the same index for expected.
    ASSERT_EQ(guest.size(), 4u) << vm_log("vm");
    for (size_t i = 0; i < guest.size(); i++) {
        EXPECT_TRUE(fits_shape(guest[i], guest_line)) << guest[i];
        // The time stamp takes 15 characters and a blank follows, so the message starts at 16.
        EXPECT_EQ(guest[i].substr(16), expected[i]);
        if (i > 0) {
            // The stamps have a fixed width with leading zeros, so comparing them as text orders
            // them by time. Equal stamps fail too.
            EXPECT_LT(guest[i - 1].substr(0, 15), guest[i].substr(0, 15)) << "time stamps rise";
        }
    }

    make_vm("idle", "no script here");
    start("idle");
    EXPECT_TRUE(has(vm_log("idle"), " Guest Log: no guest script on the boot disk; the guest idles\n"));
}

// A power-off passes through "stopping" until the VM process has powered
// the machine off: meanwhile the machine's session stays locked, a second
// power-off, a savestate and a snapshot are refused in the console's words
// (err_snapshot_take_stopping_4.2.6.txt), and the log shows the steps, the
// console naming the end last (vboxlog_poweroff_6.1.16_ubuntu.log).
TEST_F(VbmTest, PowerOffPassesThroughStopping) {
    make_vm("vm", "idle");
    start("vm");
    int pid = log_pid("vm");
    set_faults("slow-poweroff seconds=1\n");
    VbmResult off;
    std::thread first([&] { off = vbm({"controlvm", "vm", "poweroff"}); });
    EXPECT_TRUE(wait_state("vm", "stopping"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"controlvm", "vm", "poweroff"}, std::vector<std::string>{"controlvm", "vm", "savestate"}}) {
        VbmResult r = vbm(args);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_TRUE(has(r.output, "VBoxManage: error: Invalid machine state: Stopping\n")) << r.output;
        EXPECT_TRUE(has(r.output, "(0x80bb0002)")) << r.output;
    }
    EXPECT_TRUE(has(vbm({"snapshot", "vm", "take", "late"}).output, "(machine state: Stopping)"));
    EXPECT_TRUE(has(vbm({"modifyvm", "vm", "--memory", "512"}).output, "(0x80bb0007)"));
    first.join();
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_EQ(info("vm", "VMState"), "poweroff");
    EXPECT_EQ(proc_state(pid), 0);
    std::string log = vm_log("vm");
    size_t stopping = log.find("Console: Machine state changed to 'Stopping'");
    size_t off_line = log.find("Changing the VM state from 'POWERING_OFF' to 'OFF'");
    size_t end = log.find("Changing the VM state from 'DESTROYING' to 'TERMINATED'");
    size_t powered_off = log.find("Console: Machine state changed to 'PoweredOff'");
    ASSERT_NE(powered_off, std::string::npos) << log;
    EXPECT_LT(stopping, off_line) << log;
    EXPECT_LT(off_line, end) << log;
    EXPECT_LT(end, powered_off) << log;
    EXPECT_TRUE(has(log, "'RUNNING' to 'POWERING_OFF'")) << log;
}

}  // namespace
