// The process-test fixture of the client stand-in: quern-client started as
// a real process in a test's own directory, its output and events read back
// once it has ended, and small readers for the one-line JSON events.
#ifndef QUERN_TESTS_STANDINS_CLIENT_CLIENT_PROCESS_H
#define QUERN_TESTS_STANDINS_CLIENT_CLIENT_PROCESS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/standins/client/client_test_files.h"

extern char** environ;

namespace client_process {

inline const std::string bin_dir = QUERN_BIN_DIR;
inline const std::string client = bin_dir + "/quern-client";
inline const std::string example_app = bin_dir + "/quern-example-app";

// The raw JSON token after "key": in a one-line object: a number, true,
// false, or a string with its quotes removed (escapes left as written).
inline std::string field(const std::string& line, const std::string& key) {
    std::string pattern = "\"" + key + "\":";
    size_t p = line.find(pattern);
    if (p == std::string::npos) return "";
    p += pattern.size();
    if (line[p] == '"') {
        std::string out;
        for (size_t i = p + 1; i < line.size() && line[i] != '"'; i++) {
            if (line[i] == '\\' && i + 1 < line.size()) out += line[i++];
            out += line[i];
        }
        return out;
    }
    size_t end = line.find_first_of(",}", p);
    return line.substr(p, end - p);
}

inline double number(const std::string& line, const std::string& key) {
    std::string v = field(line, key);
    EXPECT_FALSE(v.empty()) << key << " missing in " << line;
    return atof(v.c_str());
}

inline bool is_event(const std::string& line, const std::string& kind) {
    return field(line, "event") == kind;
}

// The machine names in a VBoxManage listing ("list vms", "list runningvms"):
// the texts between each line's first pair of double quotes.
inline std::vector<std::string> vm_names(const std::string& listing) {
    std::vector<std::string> names;
    for (size_t p = 0; (p = listing.find('"', p)) != std::string::npos;) {
        size_t end = listing.find('"', p + 1);
        if (end == std::string::npos) break;
        names.push_back(listing.substr(p + 1, end - p - 1));
        p = listing.find('\n', end);
        if (p == std::string::npos) break;
    }
    return names;
}

struct CLIENT_RUN {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> events;

    // Index of the first event of `kind` at or after `from` whose line
    // also contains `with`; -1 when there is none.
    int find(const std::string& kind, const std::string& with = "", int from = 0) const {
        for (int i = from; i < static_cast<int>(events.size()); i++) {
            if (is_event(events[i], kind) && events[i].find(with) != std::string::npos) return i;
        }
        return -1;
    }
    std::vector<std::string> all(const std::string& kind, const std::string& with = "") const {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            if (is_event(e, kind) && e.find(with) != std::string::npos) out.push_back(e);
        }
        return out;
    }
};

class ClientProcessTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        slot = root + "/slot";
        events = root + "/events.jsonl";
    }

    // Starts quern-client with `args`, its output going to files in the
    // test's directory; returns the pid, or -1.
    pid_t start(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(client.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string out = root + "/client.out", err = root + "/client.err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        int rc = posix_spawn(&pid, client.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        return rc ? -1 : pid;
    }

    CLIENT_RUN wait_for(pid_t pid) {
        CLIENT_RUN r;
        if (pid < 0) return r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_all(root + "/client.out");
        r.err = read_all(root + "/client.err");
        r.events = lines_of(read_all(events));
        return r;
    }

    // Runs quern-client with `args` as given and waits for it.
    CLIENT_RUN run_raw(const std::vector<std::string>& args) { return wait_for(start(args)); }

    // The usual arguments: this test's slot and events file, a bound on
    // the whole run, and the application `program` with `app_args`.
    std::vector<std::string> usual(std::vector<std::string> args, const std::vector<std::string>& app_args,
                                   const std::string& program = example_app) {
        std::vector<std::string> all = {"--slot-dir", slot, "--events", events, "--timeout", "60"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--");
        all.push_back(program);
        all.insert(all.end(), app_args.begin(), app_args.end());
        return all;
    }

    CLIENT_RUN run(std::vector<std::string> args, const std::vector<std::string>& app_args,
                   const std::string& program = example_app) {
        return run_raw(usual(args, app_args, program));
    }

    std::string slot, events;
};

}  // namespace client_process

#endif
