// Test fixture for the VBoxManage stand-in: a private user home and slot
// directory per test, a runner for the built tool (as the release a test
// names, default the stand-in's own), and readers for the calls log, the
// machine-readable state, the machine log and the real VirtualBox samples.
#ifndef TESTS_STANDINS_VBOXMANAGE_VBM_FIXTURE_H
#define TESTS_STANDINS_VBOXMANAGE_VBM_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Whether text has the given shape: each '#' of the shape stands for one
// digit, a '*' at its end for any rest, every other character for itself.
// (std::regex would do, but GCC 12 warns inside <regex> at -O2.)
inline bool fits_shape(const std::string& text, const std::string& shape) {
    size_t i = 0;
    for (; i < shape.size(); i++) {
        if (shape[i] == '*' && i + 1 == shape.size()) return true;
        if (i >= text.size()) return false;
        if (shape[i] == '#' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return i == text.size();
}

// Whether some line of text fits the shape.
inline bool has_line_of_shape(const std::string& text, const std::string& shape) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (fits_shape(line, shape)) return true;
    }
    return false;
}

struct VbmResult {
    int status = -1;     // exit status of the tool
    std::string output;  // standard output and standard error, merged
};

class VbmTest : public ::testing::Test {
public:
    std::string root, home, slot;
    // The VirtualBox release the stand-in answers as (VBOX_STANDIN_VERSION);
    // empty: its default.
    std::string release;

    void SetUp() override {
        char tmpl[] = "/tmp/vbm_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        home = root + "/home";
        slot = root + "/slot";
        mkdir(home.c_str(), 0755);
        mkdir(slot.c_str(), 0755);
        mkdir((slot + "/shared").c_str(), 0755);
    }

    void TearDown() override {
        // No VM process may outlive its test.
        unlink((home + "/VBoxManage.faults").c_str());
        std::istringstream vms(vbm({"list", "runningvms"}).output);
        std::string line;
        while (std::getline(vms, line)) {
            size_t q = line.find('"', 1);
            if (line.size() > 1 && q != std::string::npos) {
                vbm({"controlvm", line.substr(1, q - 1), "poweroff"});
            }
        }
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
            ADD_FAILURE() << "cannot remove " << root;
        }
    }

    static std::string quote(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    // Runs the stand-in in the slot directory, as the application does.
    VbmResult vbm(const std::vector<std::string>& args) const { return vbm_after("", args); }

    // The same after the shell command `setup` (a limit, a trap), in the
    // shell that then runs the stand-in.
    VbmResult vbm_after(const std::string& setup, const std::vector<std::string>& args, bool quiet = true) const {
        std::string cmd = "cd " + quote(slot) + " && " + setup + (setup.empty() ? "" : "; ") +
                          "VBOX_USER_HOME=" + quote(home) + " " +
                          (release.empty() ? "" : "VBOX_STANDIN_VERSION=" + quote(release) + " ") +
                          quote(std::string(QUERN_BIN_DIR) + "/VBoxManage") + (quiet ? " -q" : "");
        for (const std::string& a : args) cmd += " " + quote(a);
        cmd += " 2>&1";
        VbmResult r;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // Runs and expects success.
    std::string ok(const std::vector<std::string>& args) const {
        VbmResult r = vbm(args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("error:"), std::string::npos) << r.output;
        return r.output;
    }

    static std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    void set_faults(const std::string& rules) const { write_file(home + "/VBoxManage.faults", rules); }
    std::string calls() const { return read_file(home + "/VBoxManage.calls"); }
    // The last line of the calls log, with its line feed.
    std::string last_call() const {
        std::string log = calls();
        if (!log.empty() && log.back() == '\n') log.pop_back();
        size_t nl = log.rfind('\n');
        return (nl == std::string::npos ? log : log.substr(nl + 1)) + "\n";
    }
    // A real VirtualBox sample of tests/data/vbox-samples.
    static std::string sample(const std::string& name) {
        return read_file(std::string(QUERN_TEST_DATA_DIR) + "/vbox-samples/" + name);
    }
    std::string vm_log(const std::string& vm) const { return read_file(slot + "/" + vm + "/Logs/VBox.log"); }

    // A value of the machine-readable information, without quotes.
    std::string info(const std::string& vm, const std::string& key) const {
        std::string out = vbm({"showvminfo", vm, "--machinereadable"}).output;
        size_t pos = out.find("\n" + key + "=");
        if (out.compare(0, key.size() + 1, key + "=") == 0)
            pos = 0;
        else if (pos == std::string::npos)
            return "";
        else
            pos++;
        size_t start = pos + key.size() + 1;
        std::string v = out.substr(start, out.find('\n', start) - start);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }

    // Polls `done` every 20 ms until it holds or `seconds` have passed.
    template <class F>
    static bool eventually(F done, double seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool wait_state(const std::string& vm, const std::string& state, double seconds = 10) const {
        return eventually([&] { return info(vm, "VMState") == state; }, seconds);
    }

    // The process id from the "Process ID: " line of the machine log, or 0.
    int log_pid(const std::string& vm) const {
        std::string log = vm_log(vm);
        size_t pos = log.rfind("Process ID: ");
        return pos == std::string::npos ? 0 : atoi(log.c_str() + pos + 12);
    }

    // Process state letter from /proc (R, S, T, ...), or 0 when gone.
    static char proc_state(int pid) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
        char s = stat[paren + 2];
        return s == 'Z' || s == 'X' ? 0 : s;
    }

    // Creates and configures a machine the way the application does: disk
    // controller, disk, floppy, NAT adapter, bandwidth group, shared folder.
    void make_vm(const std::string& vm, const std::string& disk_text, bool floppy = false) const {
        write_file(slot + "/" + vm + ".vdi", disk_text);
        ok({"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26_64", "--register"});
        ok({"modifyvm", vm, "--cpus", "1", "--memory", "256"});
        ok({"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"});
        ok({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4",
            "--hostiocache", "off"});
        ok({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
            "hdd", "--setuuid", "", "--medium", slot + "/" + vm + ".vdi"});
        ok({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"});
        if (floppy) {
            write_file(slot + "/" + vm + "_floppy.img", std::string(28672, '\0'));
            ok({"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"});
            ok({"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0", "--medium",
                slot + "/" + vm + "_floppy.img"});
        }
        ok({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"});
    }

    void start(const std::string& vm) const {
        std::string out = ok({"startvm", vm, "--type", "headless"});
        EXPECT_NE(out.find("has been successfully started"), std::string::npos) << out;
    }
};

#endif
