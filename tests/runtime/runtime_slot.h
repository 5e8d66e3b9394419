// Test fixture for the client runtime: a slot directory, a test-side
// client holding the shared segment, and applications run in forked
// children.
//
// The runtime keeps process-wide state, redirects stderr and ends the
// process, so every application under test runs in its own child process,
// started in the slot directory. The test process plays the client: it
// writes init_data.xml, creates the memory-mapped segment, sends messages
// and reads what the application sends. Children report a failed check by
// writing "child_check_failed" in the slot and exiting with CHILD_FAILED.
#ifndef QUERN_TESTS_RUNTIME_RUNTIME_SLOT_H
#define QUERN_TESTS_RUNTIME_RUNTIME_SLOT_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app_ipc.h"
#include "runtime/quern_api.h"
#include "runtime/shmem.h"

namespace runtime_test {

constexpr int CHILD_FAILED = 90;

// In a child: record the failed check and leave.
#define CHILD_CHECK(cond)                                                 \
    do {                                                                  \
        if (!(cond)) runtime_test::child_fail(__FILE__, __LINE__, #cond); \
    } while (0)

[[noreturn]] inline void child_fail(const char* file, int line, const char* what) {
    FILE* f = fopen("child_check_failed", "a");
    if (f) {
        fprintf(f, "%s:%d: %s\n", file, line, what);
        fclose(f);
    }
    _exit(CHILD_FAILED);
}

// Polls `cond` every 10 ms until it holds or `seconds` have passed.
inline bool wait_until(const std::function<bool()>& cond, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// In a child: waits for a status field to reach a value.
inline bool wait_status(int QUERN_STATUS::*field, int value, double seconds) {
    return wait_until(
        [&] {
            QUERN_STATUS s;
            quern_get_status(&s);
            return s.*field == value;
        },
        seconds);
}

// In a child, relative to the slot directory.
inline bool file_exists(const char* name) {
    struct stat sb;
    return stat(name, &sb) == 0;
}

inline void touch(const char* name) {
    FILE* f = fopen(name, "w");
    if (f) fclose(f);
}

// Options the supervisor passes.
inline QUERN_OPTIONS supervisor_options() {
    QUERN_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.main_program = 1;
    o.check_heartbeat = 1;
    o.handle_process_control = 1;
    return o;
}

// Members are public so that one test can run several slots side by side.
// In a child: starts the runtime as the supervisor does.
inline int start_supervisor_runtime() {
    QUERN_OPTIONS o = supervisor_options();
    return quern_init_options(&o);
}

class RuntimeSlot : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/quern_slot.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        slot = tmpl;
    }

    void TearDown() override {
        // A failed test may leave an application waiting; leave none behind.
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        children.clear();
        if (segment) detach_shmem_mmap(segment, SHARED_SEGMENT_SIZE);
        std::string cmd = "rm -rf '" + slot + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << slot;
    }

    std::string path(const std::string& name) const { return slot + "/" + name; }

    bool exists(const std::string& name) const {
        struct stat sb;
        return stat(path(name).c_str(), &sb) == 0;
    }

    // Names of the slot's entries that begin with `prefix`, in any order.
    std::vector<std::string> names_starting_with(const std::string& prefix) const {
        std::vector<std::string> names;
        if (DIR* d = opendir(slot.c_str())) {
            while (dirent* e = readdir(d)) {
                if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
            }
            closedir(d);
        }
        return names;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream out(path(name));
        out << text;
    }

    // init_data.xml for the memory-mapped segment; `extra` holds more
    // elements. client_pid defaults to this (the client's) process.
    void write_init_data(const std::string& extra = "", int client_pid = -1) {
        if (client_pid < 0) client_pid = getpid();
        write("init_data.xml", "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>" + std::to_string(client_pid) +
                                   "</client_pid>\n" + extra + "</app_init_data>\n");
    }

    // The client's side of the segment.
    void create_segment() {
        void* p = nullptr;
        ASSERT_EQ(0, create_shmem_mmap(path("quern_mmap_file").c_str(), SHARED_SEGMENT_SIZE, &p));
        segment = static_cast<SHARED_SEGMENT*>(p);
        APP_CLIENT_SHM shm;
        shm.segment = segment;
        shm.reset_msgs();
    }

    // A client with a segment and init data: the usual starting point.
    void prepare_client(const std::string& extra = "", int client_pid = -1) {
        write_init_data(extra, client_pid);
        create_segment();
    }

    // Sends a message and waits until the application has taken it.
    void deliver(MSG_CHANNEL SHARED_SEGMENT::*channel, const char* msg) {
        MSG_CHANNEL& c = segment->*channel;
        ASSERT_TRUE(wait_until([&] { return !c.has_msg(); }, 5)) << "channel busy";
        ASSERT_TRUE(c.send_msg(msg));
        ASSERT_TRUE(wait_until([&] { return !c.has_msg(); }, 5)) << "not taken: " << msg;
    }

    // Waits for the application's next message on `channel`.
    std::string receive(MSG_CHANNEL SHARED_SEGMENT::*channel, double seconds = 5) {
        char buf[MSG_CHANNEL_SIZE] = "";
        MSG_CHANNEL& c = segment->*channel;
        if (!wait_until([&] { return c.get_msg(buf); }, seconds)) return "<nothing>";
        return buf;
    }

    // Runs `body` in a child in the slot directory; its result is the
    // child's exit status unless it ends the process itself.
    pid_t start_app(const std::function<int()>& body) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(slot.c_str()) != 0) _exit(CHILD_FAILED + 1);
            _exit(body());
        }
        if (pid > 0) children.push_back(pid);
        return pid;
    }

    // Exit status of the child, or -1 when it did not end in time (it is
    // then killed); a child ended by a signal gives 1000 + the signal.
    int wait_app(pid_t pid, double seconds) {
        children.erase(std::remove(children.begin(), children.end(), pid), children.end());
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }

    // What a failed child left behind, for the assertion message.
    std::string child_report() const { return read("child_check_failed") + "\n--- stderr.txt:\n" + read("stderr.txt"); }

    std::string slot;
    SHARED_SEGMENT* segment = nullptr;
    std::vector<pid_t> children;  // started and not yet waited for
};

}  // namespace runtime_test

#endif
