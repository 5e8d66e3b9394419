// A whole task frozen (as on a host that sleeps, or a container that is
// paused): the client stand-in, guestrun, its children and the VM process
// all stopped with SIGSTOP for 120 s and then continued. Time the guest did
// not run must not count towards the job's duration.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::read_text;
using fake_vbox::split_lines;
using fake_vbox::write_text;

namespace {

const int CLIENT_FINISHED = 0;
// How long the task stands still, seconds.
const double STALL = 120;
// The job's duration, and the elapsed time at which the task is frozen.
const double JOB_DURATION = 80;
const double STOP_AT = 24;

// The number after "key": in a JSON line; -1 when it has none.
double number_field(const std::string& line, const std::string& key) {
    size_t pos = line.find("\"" + key + "\":");
    return pos == std::string::npos ? -1 : atof(line.c_str() + pos + key.size() + 3);
}

// The status reports of the events log, in order: time since the client
// started and the fraction done.
struct REPORT {
    double t;
    double fraction;
};
std::vector<REPORT> status_reports(const std::string& events) {
    std::vector<REPORT> reports;
    for (const std::string& line : split_lines(events)) {
        if (line.find("\"channel\":\"app_status\"") == std::string::npos) continue;
        double f = number_field(line, "fraction_done");
        if (f >= 0) reports.push_back({number_field(line, "t"), f});
    }
    return reports;
}

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
    std::vector<int> kids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text("/proc/" + name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        int ppid = 0;
        if (sscanf(stat.c_str() + paren + 2, "%*c %d", &ppid) == 1 && ppid == pid) kids.push_back(atoi(name.c_str()));
    }
    return kids;
}

// `pid` and all its descendants.
std::vector<int> tree_of(int pid) {
    std::vector<int> all{pid};
    for (size_t i = 0; i < all.size(); i++) {
        for (int kid : children_of(all[i])) all.push_back(kid);
    }
    return all;
}

class StalledTask : public ::testing::Test {
protected:
    StalledTask() {
        std::string pattern = (std::filesystem::temp_directory_path() / "guestrun_stall_XXXXXX").string();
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
    ~StalledTask() override {
        for (int pid : stopped_) kill(pid, SIGCONT);
        if (client_ > 0) {
            kill(client_, SIGTERM);
            waitpid(client_, nullptr, 0);
        }
        if (system("VBoxManage controlvm quern_c5d642fd0699a628 poweroff >/dev/null 2>&1") == -1) {
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Starts the client with guestrun in the background.
    void start_task() {
        std::string command = "exec " + std::string(QUERN_BIN_DIR) +
                              "/quern-client --quiet --result-name test_result_0 --slot-dir " + slot_ +
                              " --project-dir " + root_ + "/project --file vbox_job.xml --file vm_image.vdi" +
                              " --events " + events_path() + " --timeout 450 --checkpoint-period 600 -- " +
                              QUERN_BIN_DIR + "/guestrun > " + root_ + "/client.txt 2>&1";
        client_ = fork();
        if (client_ == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(client_, 0);
    }

    // Waits up to `seconds` until the client reports a fraction done of at
    // least `fraction`; the report's line, or "" when none came.
    std::string wait_for_fraction(double fraction, double seconds) {
        for (double deadline = dtime_monotonic() + seconds; dtime_monotonic() < deadline; usleep(100000)) {
            for (const std::string& line : split_lines(read_text(events_path()))) {
                if (line.find("\"channel\":\"app_status\"") != std::string::npos &&
                    number_field(line, "fraction_done") >= fraction) {
                    return line;
                }
            }
        }
        return "";
    }

    // The VM process's pid, as guestrun reported it to the client.
    int vm_pid() const {
        for (const std::string& line : split_lines(read_text(events_path()))) {
            double pid = number_field(line, "other_pid");
            if (pid > 0) return static_cast<int>(pid);
        }
        return 0;
    }

    std::string events_path() const { return root_ + "/events.jsonl"; }
    std::string context() const {
        return "\n--- client:\n" + read_text(root_ + "/client.txt") + "\n--- stderr.txt:\n" +
               read_text(slot_ + "/stderr.txt");
    }

    std::string root_;
    std::string slot_;
    pid_t client_ = -1;
    std::vector<int> stopped_;
};

TEST_F(StalledTask, GainsAFewSecondsAtMostAndDoesNotEndEarly) {
    // Once, the stall was credited in full: the progress jumped from 0.30
    // to 1 and a job of 80 s finished with status 0 after 24 s of guest
    // work. The guest marks how far it got.
    write_text(root_ + "/project/vbox_job.xml",
               "<vbox_job>\n"
               "  <os_name>Linux26</os_name>\n"
               "  <memory_size_mb>256</memory_size_mb>\n"
               "  <enable_shared_directory/>\n"
               "  <job_duration>80</job_duration>\n"
               "</vbox_job>\n");
    write_text(root_ + "/project/vm_image.vdi",
               "#guestscript\n"
               "at 0 cpu 5\n"
               "at 20 create guest_20 x\n"
               "at 68 create guest_68 x\n");
    start_task();
    ASSERT_NE("", wait_for_fraction(STOP_AT / JOB_DURATION, 90)) << context();
    int vm = vm_pid();
    ASSERT_GT(vm, 0) << context();

    // Everything of the task at once: the VM process (not a child of the
    // client's tree) and the client with all its descendants.
    stopped_ = tree_of(client_);
    stopped_.push_back(vm);
    for (int pid : stopped_) kill(pid, SIGSTOP);
    // The stall itself is what is tested: the task stands still for it,
    // nothing here waits for a condition.
    quern_sleep(STALL);
    for (int pid : stopped_) kill(pid, SIGCONT);
    stopped_.clear();

    int status = 0;
    ASSERT_EQ(client_, waitpid(client_, &status, 0));
    client_ = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status << context();
    EXPECT_EQ(CLIENT_FINISHED, WEXITSTATUS(status)) << context();
    // The guest ran (nearly) its whole duration.
    EXPECT_TRUE(std::filesystem::exists(slot_ + "/shared/guest_68")) << context();

    // No report jumped by more than a few seconds of elapsed time, the
    // stall's included.
    std::vector<REPORT> reports = status_reports(read_text(events_path()));
    ASSERT_GT(reports.size(), 10u);
    double widest_jump = 0;
    double wall_gap = 0;
    for (size_t i = 1; i < reports.size(); i++) {
        double jump = (reports[i].fraction - reports[i - 1].fraction) * JOB_DURATION;
        if (jump > widest_jump) widest_jump = jump;
        if (reports[i].t - reports[i - 1].t > wall_gap) wall_gap = reports[i].t - reports[i - 1].t;
    }
    EXPECT_LT(widest_jump, 5) << "seconds of elapsed time in one report" << context();
    EXPECT_GT(wall_gap, STALL - 5);  // the stall did fall between two reports
}

}  // namespace
