// The real guestrun asked by a person: --help, --version and --check answer
// and exit, and nothing else happens: no VM, no VBoxManage call, no runtime
// (no log, no lock), nothing written in the folder. Each case runs the
// binary in a job folder of its own, with the VirtualBox stand-in first on
// PATH so that any call it made would be counted, and waits for its exit
// with a deadline.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::read_text;
using fake_vbox::write_text;

namespace fs = std::filesystem;

namespace {

// How long a request may take before the case counts it as hanging.
const double REQUEST_DEADLINE = 30;

struct RESULT {
    int status = -1;  // exit status, or 128 + the signal
    std::string out, err;
};

class GuestrunRequest : public ::testing::Test {
protected:
    GuestrunRequest() {
        std::string pattern = (fs::temp_directory_path() / "guestrun_req_XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
        root_ = buf.data();
        folder_ = root_ + "/job";
        fs::create_directories(folder_);
        fs::create_directories(root_ + "/vbox");
        setenv("VBOX_USER_HOME", (root_ + "/vbox").c_str(), 1);
        const char* path = getenv("PATH");
        setenv("PATH", (std::string(QUERN_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    ~GuestrunRequest() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A job folder as a project scientist has it, before any client.
    void job_folder(const std::string& job) {
        write_text(folder_ + "/vbox_job.xml", job);
        write_text(folder_ + "/vm_image.vdi", "#guestscript\nat 1 poweroff\n");
    }

    // Every entry of the folder with its kind, size and modification time.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder_)) {
            struct stat st;
            lstat(e.path().c_str(), &st);
            out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                          " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Runs guestrun with `args` in the folder and waits for its end.
    RESULT run(const std::vector<std::string>& args) {
        std::string out = root_ + "/out.txt", err = root_ + "/err.txt";
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>("guestrun")};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (chdir(folder_.c_str()) != 0 || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
                _exit(126);
            execv((std::string(QUERN_BIN_DIR) + "/guestrun").c_str(), argv.data());
            _exit(127);
        }
        RESULT r;
        int status = 0;
        bool ended = false;
        for (double deadline = dtime() + REQUEST_DEADLINE; !ended && dtime() < deadline; usleep(20000)) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "guestrun did not end within " << REQUEST_DEADLINE << " s";
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
    }

    bool vboxmanage_called() const { return fs::exists(root_ + "/vbox/VBoxManage.calls"); }

    std::string root_;
    std::string folder_;
};

const char* const GOOD_JOB =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "</vbox_job>\n";

TEST_F(GuestrunRequest, HelpAndVersionAnswerAndRunNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* first_line;
    } cases[] = {
        {{"--help"}, "Usage: guestrun [OPTION]..."},
        {{"-h"}, "Usage: guestrun [OPTION]..."},
        {{"--trickle", "60", "--register_only", "--help"}, "Usage: guestrun [OPTION]..."},
        {{"--version"}, "guestrun "},
        {{"-V", "--check"}, "guestrun "},
    };
    for (bool with_job : {false, true}) {
        if (with_job) job_folder(GOOD_JOB);
        for (const Case& c : cases) {
            std::string name = c.args.front() + (with_job ? " in a job folder" : " in an empty folder");
            std::vector<std::string> before = listing();
            RESULT r = run(c.args);
            EXPECT_EQ(0, r.status) << name << "\n" << r.err;
            EXPECT_EQ(0u, r.out.find(c.first_line)) << name << "\n" << r.out;
            EXPECT_EQ("", r.err) << name;
            EXPECT_EQ(before, listing()) << name;
            EXPECT_FALSE(vboxmanage_called()) << name;
        }
    }
}

TEST_F(GuestrunRequest, CheckReadsTheFolderAndChangesNothing) {
    job_folder(GOOD_JOB);
    std::vector<std::string> before = listing();
    RESULT good = run({"--check"});
    EXPECT_EQ(0, good.status) << good.out << good.err;
    EXPECT_EQ("vbox_job.xml: the job would run as written\n", good.out);
    EXPECT_EQ("", good.err);
    EXPECT_EQ(before, listing());

    write_text(folder_ + "/vbox_job.xml",
               "<vbox_job>\n"
               "  <os_name>Linux26</os_name>\n"
               "  <enable_network>yes</enable_network>\n"
               "  <port_forward><host_port>80000</host_port><guest_port>80</guest_port></port_forward>\n"
               "</vbox_job>\n");
    fs::remove(folder_ + "/vm_image.vdi");
    before = listing();
    RESULT bad = run({"--check", "--vmimage", "2"});
    EXPECT_EQ(1, bad.status) << bad.out << bad.err;
    EXPECT_EQ(
        "vbox_job.xml:3: <enable_network> does not hold a flag: the empty element, or a number (0 is false); the "
        "run ignores the element\n"
        "vbox_job.xml:4: <port_forward>: <host_port> 80000: a port number is 1 to 65535; the run drops this "
        "forward\n"
        "vbox_job.xml: no <memory_size_mb>: VirtualBox would refuse the VM's empty memory size and the run would "
        "fail. Give the guest's memory as the number of megabytes alone, e.g. <memory_size_mb>1024</memory_size_mb>\n"
        "vm_image_2.vdi: not in this folder; the run could not attach the disk image\n"
        "vbox_job.xml: 4 problems; the job would not run as written\n",
        bad.out);
    EXPECT_EQ("", bad.err);
    EXPECT_EQ(before, listing());
    EXPECT_FALSE(vboxmanage_called());
}

}  // namespace
