// guestrun's command line as a person and a client give it, on the real
// binary: run by hand in a job folder, a mistyped option runs nothing and
// leaves every file as it was; under the client the run goes on and logs
// each argument it ignored.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/guestrun/standin_path.h"

using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::write_text;

namespace {

const char* const JOB =
    "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
    "<minimum_checkpoint_interval>600</minimum_checkpoint_interval></vbox_job>\n";

class CommandLineRun : public ::testing::Test {
protected:
    // Runs `command` in the folder `dir`; its exit status, or -1.
    int run(const std::string& dir, const std::string& command) {
        std::string line =
            "cd '" + dir + "' && " + command + " > '" + slot_.file("out.txt") + "' 2> '" + slot_.file("err.txt") + "'";
        int status = system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Every file of `dir` with its content.
    static std::map<std::string, std::string> files_of(const std::string& dir) {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) files[e.path().string()] = read_text(e.path().string());
        }
        return files;
    }
    std::string out() const { return read_text(slot_.file("out.txt")); }
    std::string err() const { return read_text(slot_.file("err.txt")); }

    SlotDir slot_;
    StandinOnPath standin_{slot_.file("vbox")};
};

// Run by hand (no init_data.xml), a command line with anything guestrun
// does not take is refused before a runtime, a log or a VM exists.
TEST_F(CommandLineRun, AMistypedOptionByHandRunsNothing) {
    std::string job = slot_.file("myjob");
    std::filesystem::create_directory(job);
    write_text(job + "/vbox_job.xml", JOB);
    write_text(job + "/vm_image.vdi", "#guestscript\nat 1 poweroff\n");
    const std::map<std::string, std::string> before = files_of(job);
    struct Case {
        const char* args;
        const char* refused;  // the first line on standard error
    } cases[] = {
        {"--chek", "guestrun: '--chek': unknown option\n"},
        {"check", "guestrun: 'check': not an option\n"},
        {"--trickle", "guestrun: '--trickle': needs a value (SECONDS)\n"},
        {"--checkpoint-offset 900",
         "guestrun: '--checkpoint-offset 900': needs a whole number of seconds from 0 "
         "to 599\n"},
        {"--check --imgae disk.vdi", "guestrun: '--imgae': unknown option\n"},
        {"--check-host --verbose", "guestrun: '--verbose': unknown option\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(2, run(job, std::string(QUERN_BIN_DIR) + "/guestrun " + c.args)) << c.args;
        EXPECT_EQ(0u, err().find(c.refused)) << c.args << "\n" << err();
        EXPECT_NE(std::string::npos, err().find("\nUsage: guestrun [OPTION]...\n")) << c.args;
        EXPECT_EQ("", out()) << c.args;
        EXPECT_EQ(before, files_of(job)) << c.args << ": the folder was changed";
    }
    EXPECT_EQ("", read_text(slot_.file("vbox/VBoxManage.calls"))) << "VirtualBox was called";
}

// Under the client the same argument is logged once and the run goes on.
TEST_F(CommandLineRun, UnderAClientAnIgnoredArgumentIsLogged) {
    std::string project = slot_.file("project");
    std::filesystem::create_directory(project);
    write_text(project + "/vbox_job.xml", JOB);
    write_text(project + "/vm_image.vdi", "#guestscript\n");
    std::string client = std::string(QUERN_BIN_DIR) + "/quern-client --quiet --slot-dir " + slot_.file("slot") +
                         " --project-dir " + project + " --file vbox_job.xml --file vm_image.vdi --timeout 120 -- " +
                         QUERN_BIN_DIR + "/guestrun --register_only --chek --chek";
    run(slot_.path(), client);
    std::string log = read_text(slot_.file("slot/stderr.txt"));
    const std::string line = " ignored argument '--chek': unknown option\n";
    size_t at = log.find(line);
    ASSERT_NE(std::string::npos, at) << log;
    EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << "logged twice:\n" << log;
    EXPECT_NE(std::string::npos, read_text(slot_.file("vbox/VBoxManage.calls")).find("createvm")) << "the run went on";
}

}  // namespace
