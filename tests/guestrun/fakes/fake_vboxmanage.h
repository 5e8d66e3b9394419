// Test fixture pieces for the VBOX_VM tests.
//
// vbox_sample: the text of a real VirtualBox sample of tests/data.
// SlotDir: a fresh temporary directory made the working directory (the slot
// directory) for the life of the object; removed afterwards.
// FakeVBoxManage: puts the recording script tests/guestrun/fakes/VBoxManage
// first on PATH, prepares its canned outputs and exit statuses and reads back
// its calls. The program on PATH is the one seam for which VBoxManage runs,
// as PATH is where guestrun finds the real one; the script's header says
// why it stays a program.
// NO_RETRY_PAUSES, RECORDING_PAUSES: runner calls whose pause between
// attempts returns at once, for set_vbox_runner_calls (vbox_runner.h), so
// that retried commands cost no time; the second records the pauses in
// recorded_pauses().
// mask_prefixes: log texts with the time-and-pid prefixes made comparable.
// StderrCapture: redirects file descriptor 2 into a file and returns what
// was written, so the exact log texts can be compared.

#ifndef TESTS_GUESTRUN_FAKES_FAKE_VBOXMANAGE_H
#define TESTS_GUESTRUN_FAKES_FAKE_VBOXMANAGE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guestrun/vbox_runner.h"

namespace fake_vbox {

inline const VBOX_RUNNER_CALLS NO_RETRY_PAUSES = {[](double) {}};

// The pauses, in seconds, that the runner asked for while RECORDING_PAUSES
// was set; slept none of them.
inline std::vector<double>& recorded_pauses() {
    static std::vector<double> pauses;
    return pauses;
}
inline const VBOX_RUNNER_CALLS RECORDING_PAUSES = {[](double seconds) { recorded_pauses().push_back(seconds); }};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The text of the real VirtualBox output `name` (a path below
// tests/data/vbox-samples, whose SOURCES.md names its source).
inline std::string vbox_sample(const std::string& name) {
    std::string path = std::string(QUERN_TEST_DATA_DIR) + "/vbox-samples/" + name;
    if (!std::filesystem::is_regular_file(path)) ADD_FAILURE() << "no sample " << path;
    return read_text(path);
}

// VBoxManage's error lines for a call that failed with the result code
// `name` (`code`), in the form every release prints them.
inline std::string vbox_error(const std::string& name, unsigned code) {
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08x", code);
    return "VBoxManage: error: The call failed\nVBoxManage: error: Details: code " + name + " (" + hex +
           "), component MachineWrap, interface IMachine, callee nsISupports\n";
}

// The start of what "showvminfo --machinereadable" says of the machine
// `name` whose settings file is `settings`.
inline std::string machine_info(const std::string& name, const std::string& settings,
                                const std::string& state = "poweroff") {
    return "name=\"" + name + "\"\nUUID=\"1a2b3c4d-0000-4000-8000-000000000001\"\nCfgFile=\"" + settings +
           "\"\nVMState=\"" + state + "\"\n";
}

class SlotDir {
public:
    SlotDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "guestrun_vm_XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = std::filesystem::canonical(buf.data()).string();
        char old[4096];
        if (getcwd(old, sizeof(old))) old_cwd_ = old;
        if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
    }
    ~SlotDir() {
        if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << old_cwd_;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string old_cwd_;
};

class FakeVBoxManage {
public:
    // `dir` holds the fake's state; it must exist.
    explicit FakeVBoxManage(const std::string& dir) : dir_(dir + "/fake_vbox") {
        std::filesystem::create_directories(dir_);
        setenv("FAKE_VBOX_DIR", dir_.c_str(), 1);
        const char* old_path = getenv("PATH");
        old_path_ = old_path ? old_path : "/usr/bin:/bin";
        std::string path = std::string(QUERN_SOURCE_DIR) + "/tests/guestrun/fakes:" + old_path_;
        setenv("PATH", path.c_str(), 1);
    }
    ~FakeVBoxManage() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("FAKE_VBOX_DIR");
    }
    // Standard output of every call without its own text.
    void set_output(const std::string& text) { write_text(dir_ + "/out", text); }
    // Standard output of call `n` (1 is the first call).
    void set_output(int n, const std::string& text) { write_text(dir_ + "/out." + std::to_string(n), text); }
    void set_error_output(const std::string& text) { write_text(dir_ + "/err", text); }
    // Exit status of every call without its own, and of call `n`.
    void set_exit_status(int status) { write_text(dir_ + "/status", std::to_string(status) + "\n"); }
    void set_exit_status(int n, int status) {
        write_text(dir_ + "/status." + std::to_string(n), std::to_string(status) + "\n");
    }
    // A failing answer: `text` (vbox_error() for VirtualBox's own) with
    // exit status 1, to every call without its own or to call `n`.
    void fail_with(const std::string& text) {
        set_output(text);
        set_exit_status(1);
    }
    void fail_with(int n, const std::string& text) {
        set_output(n, text);
        set_exit_status(n, 1);
    }
    // `text` as the answer to every call without its own, or to call `n`,
    // with the exit status the real tool gives with it: 1 when it holds
    // VBoxManage's error lines, else 0.
    void set_answer(const std::string& text) {
        set_output(text);
        set_exit_status(is_error_answer(text) ? 1 : 0);
    }
    void set_answer(int n, const std::string& text) {
        set_output(n, text);
        set_exit_status(n, is_error_answer(text) ? 1 : 0);
    }
    static bool is_error_answer(const std::string& text) {
        return text.find("VBoxManage: error:") != std::string::npos ||
               text.find("VBoxManage.exe: error:") != std::string::npos;
    }
    // Makes every call hang; `ignore_term` makes it ignore SIGTERM as well.
    void set_hang(bool ignore_term) { write_text(dir_ + "/hang", ignore_term ? "ignore-term\n" : "\n"); }
    std::string state_file(const std::string& name) const { return dir_ + "/" + name; }

    // The arguments of every call so far, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::string data = read_text(dir_ + "/calls");
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 1) {
            fields.push_back(data.substr(start, nul - start));
        }
        std::vector<std::vector<std::string>> result;
        for (size_t i = 0; i < fields.size();) {
            size_t argc = std::stoul(fields[i++]);
            std::vector<std::string> args;
            for (size_t k = 0; k < argc && i < fields.size(); ++k) args.push_back(fields[i++]);
            result.push_back(args);
        }
        return result;
    }
    size_t call_count() const { return calls().size(); }

private:
    std::string dir_;
    std::string old_path_;
};

class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { finish(); }
    // Restores standard error and returns what was written meanwhile.
    std::string finish() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            text_ = read_text(path_);
        }
        return text_;
    }

private:
    std::string path_;
    std::string text_;
    int saved_ = -1;
};

// Length of the log prefix "YYYY-MM-DD HH:MM:SS (pid):" at `pos`, or 0.
inline size_t prefix_length_at(const std::string& text, size_t pos) {
    const char* shape = "dddd-dd-dd dd:dd:dd (";
    size_t i = pos;
    for (const char* c = shape; *c; ++c, ++i) {
        if (i >= text.size()) return 0;
        bool ok = *c == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == *c;
        if (!ok) return 0;
    }
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits || text.compare(i, 2, "):") != 0) return 0;
    return i + 2 - pos;
}

// `text` with each log prefix at the start of a line replaced by "PREFIX",
// so whole log texts can be compared exactly.
inline std::string mask_prefixes(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t n = prefix_length_at(text, pos);
        if (n) {
            out += "PREFIX";
            pos += n;
        }
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += text.substr(pos, end - pos);
        pos = end;
    }
    return out;
}

// The lines of `text`, without their newlines; a last piece without a
// newline is not a line.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// The command lines the runner appended to the replay file of the slot at
// `slot_path`, with the runner's "VBoxManage -q " prefix removed when
// `strip_prefix` is set.
inline std::vector<std::string> replay_commands(const std::string& slot_path, bool strip_prefix) {
    std::vector<std::string> lines = split_lines(read_text(slot_path + "/vbox_replay.txt"));
    const std::string prefix = "VBoxManage -q ";
    if (strip_prefix) {
        for (std::string& line : lines) {
            if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
        }
    }
    return lines;
}

// Counts the non-overlapping occurrences of `needle` in `text`.
inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// A FIFO put where a file is expected. A reader that blocks on it (an open
// that waits for a writer) is released every RELEASE_AFTER seconds by a
// writer that opens it and leaves at once, so that a test of it fails
// instead of hanging, however often it opens the FIFO.
class FifoInPlace {
public:
    static constexpr double RELEASE_AFTER = 3;
    explicit FifoInPlace(const std::string& path) : path_(path) {
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
        releaser_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_cv_.wait_for(lock, std::chrono::duration<double>(RELEASE_AFTER), [this] { return done_; })) {
                int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) close(fd);
            }
        });
    }
    ~FifoInPlace() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        releaser_.join();
    }
    FifoInPlace(const FifoInPlace&) = delete;
    FifoInPlace& operator=(const FifoInPlace&) = delete;

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread releaser_;
};

}  // namespace fake_vbox

#endif
