// guestrun end to end: the real application run by the client stand-in in a
// temporary slot, with the VirtualBox stand-in first on PATH and its own
// VBOX_USER_HOME. The guest is a script on the disk image (see the
// stand-in's README), so each case decides what the "job" does.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.h"

#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::count_of;
using fake_vbox::read_text;
using fake_vbox::write_text;

namespace {

// quern-client exit statuses.
const int CLIENT_FINISHED = 0;
const int CLIENT_APP_FAILED = 3;
const int CLIENT_TEMPORARY_EXIT = 4;

const char* const PLAIN_JOB =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
    "</vbox_job>\n";

// A job whose minimum checkpoint interval (600 s plus the offset) is never
// reached in a test, while the client grants checkpoints every second.
const char* const LONG_INTERVAL_JOB =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n"
    "</vbox_job>\n";

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The text of the string field `key` of one event line.
std::string event_field(const std::string& line, const std::string& key) {
    std::string marker = "\"" + key + "\":\"";
    size_t pos = line.find(marker);
    if (pos == std::string::npos) return "";
    pos += marker.size();
    return line.substr(pos, line.find('"', pos) - pos);
}

// Seconds since the client started, of the first event line holding
// `needle`; -1 when there is none.
double event_time(const std::string& events, const std::string& needle) {
    std::vector<std::string> lines = lines_with(events, needle);
    if (lines.empty()) return -1;
    size_t pos = lines[0].find("\"t\":");
    return pos == std::string::npos ? -1 : atof(lines[0].c_str() + pos + 4);
}

// Polls `done` every 50 ms until it is true or `seconds` have passed.
bool wait_for(const std::function<bool()>& done, double seconds) {
    for (double deadline = dtime() + seconds; dtime() < deadline; usleep(50000)) {
        if (done()) return true;
    }
    return done();
}

class GuestrunRun : public ::testing::Test {
protected:
    GuestrunRun() {
        std::string pattern = (std::filesystem::temp_directory_path() / "guestrun_e2e_XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
        root_ = buf.data();
        std::filesystem::create_directories(root_ + "/project");
        std::filesystem::create_directories(root_ + "/vbox");
        slot_ = root_ + "/slot";
        setenv("VBOX_USER_HOME", (root_ + "/vbox").c_str(), 1);
        const char* path = getenv("PATH");
        setenv("PATH", (std::string(QUERN_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    ~GuestrunRun() override {
        // A case that failed half-way may leave a VM process behind.
        std::string running = shell_output("VBoxManage list runningvms");
        size_t pos = 0;
        while ((pos = running.find('"', pos)) != std::string::npos) {
            size_t end = running.find('"', pos + 1);
            if (end == std::string::npos) break;
            shell_output("VBoxManage controlvm '" + running.substr(pos + 1, end - pos - 1) + "' poweroff");
            pos = end + 1;
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static std::string shell_output(const std::string& command) {
        std::string out;
        FILE* p = popen((command + " 2>&1").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }

    void project(const std::string& job, const std::string& guest_script) {
        write_text(root_ + "/project/vbox_job.xml", job);
        write_text(root_ + "/project/vm_image.vdi", "#guestscript\n" + guest_script);
    }
    void fault_rules(const std::string& rules) { write_text(root_ + "/vbox/VBoxManage.faults", rules); }

    // Runs the task under the client; returns the client's exit status. The
    // result name is fixed, so that the VM's name is known: quern_ and the
    // first 16 digits of its MD5, quern_c5d642fd0699a628.
    int run_task(const std::string& client_options, const std::string& app_options = "") {
        std::string command = std::string(QUERN_BIN_DIR) +
                              "/quern-client --quiet --result-name test_result_0 --slot-dir " + slot_ +
                              " --project-dir " + root_ + "/project --file vbox_job.xml --file vm_image.vdi" +
                              " --events " + root_ + "/events.jsonl --timeout 150 " + client_options + " -- " +
                              QUERN_BIN_DIR + "/guestrun " + app_options + " > " + root_ + "/client.txt 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const { return read_text(slot_ + "/stderr.txt"); }
    std::string calls() const { return read_text(root_ + "/vbox/VBoxManage.calls"); }
    std::string events() const { return read_text(root_ + "/events.jsonl"); }
    std::string registered_vms() { return shell_output("VBoxManage list vms"); }
    // Everything a failed expectation needs to be understood.
    std::string context() const {
        return "\n--- client:\n" + read_text(root_ + "/client.txt") + "\n--- stderr.txt:\n" + log();
    }

    std::string root_;
    std::string slot_;
};

TEST_F(GuestrunRun, CompletionTriggerEndsTheJob) {
    project(
        "<vbox_job>\n"
        "  <os_name>Linux26</os_name>\n"
        "  <memory_size_mb>256</memory_size_mb>\n"
        "  <enable_shared_directory/>\n"
        "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
        "  <completion_trigger_file>finished</completion_trigger_file>\n"
        "  <trickle_trigger_file>result</trickle_trigger_file>\n"
        "</vbox_job>\n",
        "at 0 cpu 20\n"
        "at 1 append progress 0.4\n"
        "at 2 create result <answer>42</answer>\n"
        "at 3 append progress 1.0\n"
        "at 3 create finished done\n");
    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600")) << context();
    std::string ev = events();
    EXPECT_NE(std::string::npos, ev.find("\"variety\":\"result\",\"text\":\"<variety>result</variety>\\n"
                                         "<answer>42</answer>\""))
        << ev;
    EXPECT_NE(std::string::npos, ev.find("\"fraction_done\":1")) << ev;
    EXPECT_TRUE(std::filesystem::exists(slot_ + "/quern_finish_called"));
    EXPECT_TRUE(std::filesystem::exists(slot_ + "/shared/finished"));  // left in place
    EXPECT_EQ(1, count_of(calls(), "unregistervm")) << calls();
    EXPECT_EQ("", registered_vms());
    EXPECT_NE(std::string::npos, log().find("called quern_finish(0)")) << context();
    // Why the VM is powered off is said before it is; its logs are dumped
    // while it is still registered, so the dump reads its own log, not a
    // stale copy, and nothing asks about the VM once it is gone.
    std::string l = log();
    size_t poweroff = l.find("Powering off VM.");
    ASSERT_NE(std::string::npos, poweroff) << l;
    EXPECT_NE(std::string::npos, l.rfind("Ending the task: ", poweroff)) << l;
    EXPECT_EQ(std::string::npos, l.find("Stale VirtualBox VM Log", poweroff)) << l;
    std::string c = calls();
    size_t unregistered = c.find("unregistervm");
    ASSERT_NE(std::string::npos, unregistered) << c;
    for (const char* query : {"showvminfo", "snapshot", "controlvm", "debugvm"}) {
        EXPECT_EQ(std::string::npos, c.find(query, unregistered)) << query << "\n" << c;
    }
}

TEST_F(GuestrunRun, EveryTrickleUpReachesTheClientInOrder) {
    // Three trigger files at once, found at the tenth iteration, when the
    // periodic trickle is due as well (1009 s after a restored 1000 s of
    // elapsed time): the slot holds one message at a time, so each waits
    // until the client has taken the one before.
    std::filesystem::create_directories(slot_);
    write_text(slot_ + "/vbox_checkpoint.txt", "1000.000000 0.000000 0 0\n");
    project(
        "<vbox_job>\n"
        "  <os_name>Linux26</os_name>\n"
        "  <memory_size_mb>256</memory_size_mb>\n"
        "  <enable_shared_directory/>\n"
        "  <trickle_trigger_file>t1</trickle_trigger_file>\n"
        "  <trickle_trigger_file>t2</trickle_trigger_file>\n"
        "  <trickle_trigger_file>t3</trickle_trigger_file>\n"
        "</vbox_job>\n",
        "at 2 create t1 <m>1</m>\n"
        "at 2 create t2 <m>2</m>\n"
        "at 2 create t3 <m>3</m>\n"
        "at 40 poweroff\n");
    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600", "--trickle 1009")) << context();
    std::vector<std::string> collected = lines_with(events(), "\"event\":\"trickle_collected\"");
    std::vector<std::string> triggers;
    int periodic = 0;
    for (const std::string& line : collected) {
        std::string variety = event_field(line, "variety");
        if (variety == "cpu_time") {
            periodic++;
        } else {
            triggers.push_back(variety);
            EXPECT_EQ("<variety>" + variety + "</variety>\\n<m>" + variety.substr(1) + "</m>",
                      event_field(line, "text"))
                << line;
        }
    }
    EXPECT_EQ(4u, collected.size()) << events();
    EXPECT_EQ((std::vector<std::string>{"t1", "t2", "t3"}), triggers) << events();
    EXPECT_EQ(1, periodic) << events();
    std::string l = log();
    for (const char* variety : {"t1", "t2", "t3"}) {
        EXPECT_EQ(1, count_of(l, std::string("sent trickle-up of variety ") + variety + "\n")) << variety << l;
    }
    EXPECT_EQ(1, count_of(l, "Status Report: Trickle-Up Event.")) << l;
}

TEST_F(GuestrunRun, ADeadClientIsNoticedWhileCheckpointsAreGranted) {
    // The client grants a checkpoint every second, long before the job's
    // own interval allows a snapshot: the runtime must still watch it.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    struct Case {
        const char* name;
        std::string options;
        const char* from;  // event the 35 s are counted from
        const char* logged;
    } cases[] = {
        {"heartbeats stopped", "--at 5:stop-heartbeat", "\"action\":\"stop-heartbeat\"",
         " No heartbeat from client for 30 sec - exiting\n"},
        {"client pid gone", "--client-pid " + std::to_string(gone), "\"event\":\"app_started\"",
         " QUERN client no longer exists - exiting\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(slot_);
        shell_output("VBoxManage unregistervm quern_c5d642fd0699a628 --delete");
        project(LONG_INTERVAL_JOB, "at 0 cpu 10\n");
        EXPECT_EQ(CLIENT_TEMPORARY_EXIT, run_task("--checkpoint-period 1 --timeout 70 " + c.options))
            << c.name << context();
        std::string ev = events();
        double from = event_time(ev, c.from);
        double exited = event_time(ev, "\"event\":\"app_exited\"");
        ASSERT_GE(from, 0) << c.name << ev;
        EXPECT_LT(exited - from, 35) << c.name << ev;
        EXPECT_NE(std::string::npos, log().find(c.logged)) << c.name << context();
        EXPECT_EQ("86400\n", read_text(slot_ + "/quern_temporary_exit")) << c.name;
        EXPECT_EQ("", shell_output("VBoxManage list runningvms")) << c.name;
    }
}

TEST_F(GuestrunRun, CheckpointAndRestartResumeFromTheSnapshot) {
    // An earlier run is pretended to have used 1000 s of elapsed time, so the
    // first snapshot is due whatever checkpoint offset this run draws.
    std::filesystem::create_directories(slot_);
    write_text(slot_ + "/vbox_checkpoint.txt", "1000.000000 0.000000 0 0\n");
    project(PLAIN_JOB,
            "at 0 cpu 60\n"
            "at 1 append steps one\n"
            "at 30 append steps two\n"
            "at 32 poweroff\n");
    int rc = run_task("--checkpoint-period 11 --at 17:quit --restarts 1 --restart-delay 0");
    ASSERT_EQ(CLIENT_FINISHED, rc) << context();
    std::string c = calls();
    EXPECT_NE(std::string::npos, c.find(" take quern_10")) << c;
    EXPECT_NE(std::string::npos, c.find(" restorecurrent")) << c;
    std::string ev = events();
    EXPECT_EQ(2, count_of(ev, "\"event\":\"app_started\"")) << ev;
    std::string l = log();
    // The guest went on from the snapshot: no step done twice, none skipped.
    EXPECT_EQ("one\ntwo\n", read_text(slot_ + "/shared/steps"));
    EXPECT_NE(std::string::npos, l.find("Restore completed.")) << l;
    EXPECT_NE(std::string::npos, l.find("Virtual machine exited.")) << l;
    double elapsed = 0, cpu = 0;
    int pf = -1, rd = -1;
    ASSERT_EQ(4, sscanf(read_text(slot_ + "/vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &elapsed, &cpu, &pf, &rd));
    EXPECT_GT(elapsed, 1010);
    EXPECT_GT(cpu, 0);
}

TEST_F(GuestrunRun, SuspendPausesTheVmAndHoldsElapsedTime) {
    project(
        "<vbox_job>\n"
        "  <os_name>Linux26</os_name>\n"
        "  <memory_size_mb>256</memory_size_mb>\n"
        "  <job_duration>8</job_duration>\n"
        "  <enable_cern_dataformat/>\n"
        "</vbox_job>\n",
        "");
    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600 --at 4:suspend --at 10:resume")) << context();
    std::string c = calls();
    EXPECT_EQ(1, count_of(c, "controlvm quern_c5d642fd0699a628 pause")) << c;
    EXPECT_EQ(1, count_of(c, "controlvm quern_c5d642fd0699a628 resume")) << c;
    EXPECT_EQ("Work Unit completed!\n", read_text(slot_ + "/output"));
    // 8 s of job time around a 6 s suspension: the run lasts past 14 s.
    std::string ev = events();
    size_t pos = ev.find("\"event\":\"app_exited\"");
    ASSERT_NE(std::string::npos, pos) << ev;
    size_t rt = ev.find("\"run_time\":", pos);
    ASSERT_NE(std::string::npos, rt);
    EXPECT_GT(atof(ev.c_str() + rt + 11), 13.0) << ev;
}

TEST_F(GuestrunRun, QuitAndAbort) {
    struct Case {
        const char* action;
        int client_status;
        bool vm_kept;  // quit leaves the VM registered for the restart
    } cases[] = {
        {"quit", CLIENT_TEMPORARY_EXIT, true},
        {"abort", CLIENT_APP_FAILED, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(slot_);
        project(PLAIN_JOB, "at 0 cpu 10\n");
        EXPECT_EQ(c.client_status, run_task(std::string("--checkpoint-period 600 --at 4:") + c.action))
            << c.action << context();
        if (c.vm_kept) {
            EXPECT_EQ("86400\n", read_text(slot_ + "/quern_temporary_exit")) << c.action;
            EXPECT_NE(std::string::npos, registered_vms().find("quern_c5d642fd0699a628")) << c.action;
            EXPECT_EQ("", shell_output("VBoxManage list runningvms")) << c.action;
            shell_output("VBoxManage unregistervm quern_c5d642fd0699a628 --delete");
        } else {
            EXPECT_NE(std::string::npos, events().find("\"exit_status\":194")) << c.action;
            EXPECT_EQ("", registered_vms()) << c.action;
            EXPECT_NE(std::string::npos, log().find("VM Execution Log:")) << c.action;  // logs dumped
        }
    }
}

TEST_F(GuestrunRun, StartFailuresClassifiedFromTheLog) {
    struct Case {
        const char* verr;
        int client_status;
        const char* expected_log;
        const char* temporary_exit;  // marker text, or null
    } cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", CLIENT_APP_FAILED, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",
         nullptr},
        {"VERR_VMX_IN_VMX_ROOT_MODE", CLIENT_TEMPORARY_EXIT,
         "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n",
         "86400\nForign VM Hypervisor locked hardware acceleration features.\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(slot_);
        shell_output("VBoxManage unregistervm quern_c5d642fd0699a628 --delete");
        fault_rules(std::string("start-error name=") + c.verr + "\n");
        project(PLAIN_JOB, "");
        EXPECT_EQ(c.client_status, run_task("--checkpoint-period 600")) << c.verr << context();
        EXPECT_NE(std::string::npos, log().find(c.expected_log)) << c.verr << context();
        if (c.temporary_exit) {
            EXPECT_EQ(c.temporary_exit, read_text(slot_ + "/quern_temporary_exit")) << c.verr;
        } else {
            EXPECT_NE(std::string::npos, events().find("\"exit_status\":108")) << c.verr << events();
            EXPECT_EQ("", registered_vms()) << c.verr;
        }
    }
}

TEST_F(GuestrunRun, RegisterOnlyCreatesThenRemovesTheVm) {
    project(PLAIN_JOB, "");
    EXPECT_EQ(CLIENT_APP_FAILED, run_task("--checkpoint-period 600", "--register_only")) << context();
    std::string c = calls();
    EXPECT_NE(std::string::npos, c.find("createvm --name quern_c5d642fd0699a628")) << c;
    EXPECT_EQ(std::string::npos, c.find("startvm")) << c;
    EXPECT_NE(std::string::npos, c.find("unregistervm")) << c;
    EXPECT_EQ("", registered_vms());
    // ERR_FOPEN (-108) as an exit status.
    EXPECT_NE(std::string::npos, events().find("\"exit_status\":148")) << events();
    EXPECT_NE(std::string::npos, log().find("Hypervisor System Log:")) << context();
}

TEST_F(GuestrunRun, UsedUpDurationEndsWithoutAFinishMarker) {
    std::filesystem::create_directories(slot_);
    write_text(slot_ + "/vbox_checkpoint.txt", "100.000000 5.000000 0 0\n");
    project("<vbox_job><os_name>Linux26</os_name><job_duration>50</job_duration></vbox_job>", "");
    EXPECT_EQ(CLIENT_APP_FAILED, run_task("--checkpoint-period 600")) << context();
    EXPECT_NE(std::string::npos, events().find("\"exit_status\":197")) << events();
    EXPECT_FALSE(std::filesystem::exists(slot_ + "/quern_finish_called"));
    EXPECT_EQ(std::string::npos, calls().find("createvm"));
}

// What a run killed at some moment leaves in the slot, and what the next run
// makes of it. The kill states are built with the stand-in's own commands
// and the files a killed run leaves; the VM's name is fixed by the result
// name (run_task).
class GuestrunAfterAKill : public GuestrunRun {
protected:
    static constexpr const char* VM = "quern_c5d642fd0699a628";
    // A registered VM as create_vm() leaves it when stopped after createvm:
    // no disk, no shared folder.
    void half_built_vm() {
        std::filesystem::create_directories(slot_);
        shell_output(std::string("VBoxManage createvm --name ") + VM + " --basefolder " + slot_ +
                     " --ostype Linux26 --register");
        ASSERT_NE(std::string::npos, registered_vms().find(VM)) << registered_vms();
    }
    void task_record(const std::string& state) {
        write_text(slot_ + "/vbox_task_state.txt", VM + (" " + state + "\n"));
    }
    double checkpoint_elapsed() const {
        double elapsed = -1;
        sscanf(read_text(slot_ + "/vbox_checkpoint.txt").c_str(), "%lf", &elapsed);
        return elapsed;
    }
};

TEST_F(GuestrunAfterAKill, AHalfBuiltVmIsRemovedAndBuiltAgain) {
    // Taken as it was, the VM would boot without its disk: the guest would
    // never run.
    half_built_vm();
    task_record("creating");
    project(PLAIN_JOB, "at 1 append steps one\nat 2 poweroff\n");
    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600")) << context();
    EXPECT_EQ("one\n", read_text(slot_ + "/shared/steps")) << context();
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("Removing the VM whose creation did not finish.")) << l;
    EXPECT_NE(std::string::npos, calls().find("createvm --name quern_c5d642fd0699a628")) << calls();
    EXPECT_EQ("", registered_vms());
}

TEST_F(GuestrunAfterAKill, AJobThatHadEndedIsCleanedUpNotRunAgain) {
    half_built_vm();
    task_record("ended 0 remove output");
    project(PLAIN_JOB, "at 0 append steps again\n");
    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600")) << context();
    EXPECT_NE(std::string::npos, events().find("\"exit_status\":0")) << events();
    EXPECT_EQ(std::string::npos, calls().find("startvm")) << calls();
    EXPECT_FALSE(std::filesystem::exists(slot_ + "/shared/steps"));
    EXPECT_EQ("Work Unit completed!\n", read_text(slot_ + "/output"));
    EXPECT_EQ("", registered_vms());
}

TEST_F(GuestrunAfterAKill, ASnapshotNewerThanTheCheckpointFileIsResumedFrom) {
    // The first run takes a snapshot at about 1010 s and is stopped; the
    // checkpoint file is put back as it was before the snapshot, as a kill
    // between the take and the file's write leaves it.
    std::filesystem::create_directories(slot_);
    const char* const before = "1000.000000 0.000000 0 0\n";
    write_text(slot_ + "/vbox_checkpoint.txt", before);
    project(PLAIN_JOB,
            "at 0 cpu 60\n"
            "at 1 append steps one\n"
            "at 30 append steps two\n"
            "at 32 poweroff\n");
    ASSERT_EQ(CLIENT_TEMPORARY_EXIT, run_task("--checkpoint-period 11 --at 17:quit")) << context();
    ASSERT_NE(std::string::npos, calls().find(" take quern_10")) << calls();
    write_text(slot_ + "/vbox_checkpoint.txt", before);
    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600")) << context();
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("was taken after the checkpoint file was last written")) << l;
    // Resumed from the snapshot, not started afresh: no step done twice.
    EXPECT_EQ("one\ntwo\n", read_text(slot_ + "/shared/steps")) << context();
    // Elapsed time went on from the snapshot's, not from the file's.
    EXPECT_GT(checkpoint_elapsed(), 1005);
}

TEST_F(GuestrunAfterAKill, ACheckpointWithoutASnapshotStartsTheGuestAfresh) {
    // The first run is stopped before any snapshot, with its VM registered;
    // the checkpoint file then claims one.
    project(LONG_INTERVAL_JOB, "at 1 append steps one\nat 20 poweroff\n");
    ASSERT_EQ(CLIENT_TEMPORARY_EXIT, run_task("--checkpoint-period 600 --at 4:quit")) << context();
    ASSERT_NE(std::string::npos, registered_vms().find(VM)) << registered_vms();
    write_text(slot_ + "/vbox_checkpoint.txt", "50.000000 5.000000 0 0\n");
    project(LONG_INTERVAL_JOB, "at 1 append steps one\nat 2 poweroff\n");
    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600")) << context();
    EXPECT_NE(std::string::npos, log().find("The VM has no snapshot to resume from; the guest starts afresh."))
        << context();
    EXPECT_EQ(std::string::npos, calls().find("restorecurrent")) << calls();
    EXPECT_NE(std::string::npos, events().find("\"exit_status\":0")) << events();
    EXPECT_EQ("", registered_vms());
}

TEST_F(GuestrunAfterAKill, AKillAfterTheStartKeepsTheRemoteDesktop) {
    // The first run is killed while its VM starts: the ports the VM was
    // built with must reach the next run, which finds the VM and does not
    // build it again.
    const char* const job =
        "<vbox_job>\n"
        "  <os_name>Linux26</os_name>\n"
        "  <memory_size_mb>256</memory_size_mb>\n"
        "  <enable_network/>\n"
        "  <enable_remotedesktop/>\n"
        "  <pf_guest_port>80</pf_guest_port>\n"
        "  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n"
        "</vbox_job>\n";
    project(job, "at 0 cpu 5\nat 3 poweroff\n");
    fault_rules("hang startvm seconds=30 times=1\n");
    int first = -1;
    std::thread run([&] { first = run_task("--checkpoint-period 600"); });
    ASSERT_TRUE(wait_for([&] { return log().find("Starting VM.") != std::string::npos; }, 60)) << context();
    std::string l = log();
    size_t open = l.rfind('(', l.find("Starting VM."));
    int pid = atoi(l.c_str() + open + 1);
    ASSERT_GT(pid, 0) << l;
    kill(pid, SIGKILL);
    run.join();
    ASSERT_NE(CLIENT_FINISHED, first) << context();
    std::string vm_info = shell_output(std::string("VBoxManage showvminfo ") + VM + " --machinereadable");
    // The port asked for, as VirtualBox shows it: vrdeports="N".
    size_t at = vm_info.find("vrdeports=\"");
    ASSERT_NE(std::string::npos, at) << vm_info;
    int vrde_port = atoi(vm_info.c_str() + at + 11);
    ASSERT_GT(vrde_port, 0) << vm_info;
    fault_rules("");

    ASSERT_EQ(CLIENT_FINISHED, run_task("--checkpoint-period 600")) << context();
    EXPECT_EQ(1, count_of(calls(), "createvm")) << calls();
    EXPECT_EQ("<remote_desktop>\n  <host_port>" + std::to_string(vrde_port) + "</host_port>\n</remote_desktop>\n",
              read_text(slot_ + "/vbox_remote_desktop.xml"))
        << context();
    EXPECT_NE(std::string::npos, events().find("localhost:" + std::to_string(vrde_port))) << events();
}

// guestrun started by hand in a job folder, with no client behind it.
class GuestrunStandalone : public GuestrunRun {
protected:
    GuestrunStandalone() {
        std::filesystem::create_directories(slot_);
        write_text(slot_ + "/vbox_job.xml", PLAIN_JOB);
    }
    pid_t start(const std::string& guest_script) {
        write_text(slot_ + "/vm_image.vdi", "#guestscript\n" + guest_script);
        std::string guestrun = std::string(QUERN_BIN_DIR) + "/guestrun";
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(slot_.c_str()) != 0) _exit(120);
            execl(guestrun.c_str(), "guestrun", static_cast<char*>(nullptr));
            _exit(121);
        }
        return pid;
    }
    int wait_exit(pid_t pid, double seconds) {
        int status = -1;
        if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
};

TEST_F(GuestrunStandalone, AStopSignalIsAQuitThatKeepsTheVm) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::filesystem::remove(slot_ + "/stderr.txt");
        std::filesystem::remove(slot_ + "/quern_temporary_exit");
        pid_t pid = start("at 0 cpu 30\n");
        ASSERT_TRUE(wait_for([&] { return log().find("VM state change detected") != std::string::npos; }, 60))
            << log();
        kill(pid, sig);
        EXPECT_EQ(0, wait_exit(pid, 60)) << log();
        std::string l = log();
        EXPECT_NE(std::string::npos, l.find(std::string("Ending the task: stopped by SIG") + sigabbrev_np(sig)))
            << l;
        EXPECT_NE(std::string::npos, l.find("Powering off VM.")) << l;
        EXPECT_EQ("86400\n", read_text(slot_ + "/quern_temporary_exit"));
        EXPECT_NE(std::string::npos, registered_vms().find("quern_standalone")) << registered_vms();
        EXPECT_EQ("", shell_output("VBoxManage list runningvms"));
        EXPECT_TRUE(std::filesystem::exists(slot_ + "/vm_image.vdi"));
    }
}

TEST_F(GuestrunStandalone, AFinishedRunKeepsTheJobsFiles) {
    pid_t pid = start("at 1 append steps one\nat 2 poweroff\n");
    EXPECT_EQ(0, wait_exit(pid, 90)) << log();
    EXPECT_TRUE(std::filesystem::exists(slot_ + "/quern_finish_called")) << log();
    EXPECT_EQ("", registered_vms());
    // The VM is gone, the user's image stays.
    EXPECT_TRUE(std::filesystem::exists(slot_ + "/vm_image.vdi")) << log();
    EXPECT_TRUE(std::filesystem::exists(slot_ + "/vbox_job.xml"));
}

}  // namespace
