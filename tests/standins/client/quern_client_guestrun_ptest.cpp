// quern-client running guestrun on the VirtualBox stand-in, the way a
// project scientist first tries a VM job: the quick start works and its old
// trap is refused, a failed try leaves nothing that breaks the next one, and
// a task that fails says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lib/md5_file.h"
#include "tests/standins/client/client_process.h"

namespace {

using namespace client_process;

const std::string guestrun = bin_dir + "/guestrun";

const char* const JOB =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
    "</vbox_job>\n";

// A guest that works two seconds of guest time, then powers itself off
// three seconds later: the supervisor reads the progress file once a
// second, and on a loaded machine one second between the last line and the
// poweroff can pass without a reading, the task then ending at 50 %.
const char* const GUEST =
    "#guestscript\n"
    "at 0 cpu 10\n"
    "at 1 append progress 0.5\n"
    "at 2 append progress 1.0\n"
    "at 5 poweroff\n";

// The VM guestrun makes for a task of this result name.
std::string vm_name_of(const std::string& result_name) {
    return "quern_" + md5_string(result_name).substr(0, 16);
}

// The VirtualBox stand-in first on PATH, its state in the test's folder.
class ClientGuestrunTest : public ClientProcessTest {
protected:
    void SetUp() override {
        ClientProcessTest::SetUp();
        project = root + "/project";
        vbox_home = root + "/vbox";
        ASSERT_EQ(system(("mkdir -p " + project + " " + vbox_home).c_str()), 0);
        setenv("VBOX_USER_HOME", vbox_home.c_str(), 1);
        const char* path = getenv("PATH");
        setenv("PATH", (bin_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        write_all(project + "/vbox_job.xml", JOB);
        write_all(project + "/vm_image.vdi", GUEST);
    }
    void TearDown() override {
        // A case that failed half-way may have left a VM running.
        for (const std::string& name : vm_names(vbox("list runningvms"))) vbox("controlvm '" + name + "' poweroff");
        ClientProcessTest::TearDown();
    }

    // The stand-in's answer to `args`, standard error included.
    static std::string vbox(const std::string& args) {
        std::string out;
        FILE* p = popen(("VBoxManage " + args + " 2>&1").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        return out;
    }

    // One try of the task in this test's slot.
    CLIENT_RUN try_task(const std::vector<std::string>& files = {"vbox_job.xml", "vm_image.vdi"}) {
        std::vector<std::string> args = {"--project-dir", project, "--checkpoint-period", "600"};
        for (const std::string& f : files) {
            args.push_back("--file");
            args.push_back(f);
        }
        return run(args, {}, guestrun);
    }

    std::string result_name(const CLIENT_RUN& r) const {
        int prepared = r.find("slot_prepared");
        return prepared < 0 ? "" : field(r.events[prepared], "result_name");
    }

    std::string context(const CLIENT_RUN& r) const {
        return "\n--- client:\n" + r.out + r.err + "\n--- stderr.txt:\n" + read_all(slot + "/stderr.txt");
    }

    std::string project, vbox_home;
};

// The old quick start linked the image, which guestrun attaches as it is:
// the guest idled until the timeout. Now the link is refused before
// anything runs, and the quick start's copy works.
TEST_F(ClientGuestrunTest, QuickStartCopiesTheImageAndALinkIsRefused) {
    ASSERT_EQ(rename((project + "/vm_image.vdi").c_str(), (project + "/disk.vdi").c_str()), 0);
    CLIENT_RUN refused = run_raw({"--slot-dir", slot, "--project-dir", project, "--file", "vbox_job.xml", "--link",
                                  "disk.vdi=vm_image.vdi", "--", guestrun});
    EXPECT_EQ(refused.exit_code, 1);
    std::vector<std::string> err = lines_of(refused.err);
    ASSERT_EQ(err.size(), 1u) << refused.err;
    EXPECT_NE(err[0].find("copy the image with --file disk.vdi=vm_image.vdi"), std::string::npos) << err[0];
    EXPECT_FALSE(exists(slot));
    EXPECT_FALSE(exists(vbox_home + "/VBoxManage.calls")) << "nothing may run";

    CLIENT_RUN r = try_task({"vbox_job.xml", "disk.vdi=vm_image.vdi"});
    ASSERT_EQ(r.exit_code, 0) << context(r);
    int summary = r.find("summary");
    ASSERT_NE(summary, -1);
    EXPECT_EQ(number(r.events[summary], "fraction_done"), 1);
    EXPECT_TRUE(exists(project + "/disk.vdi")) << "the project's image is never the one deleted";
}

// A try that fails in a way that leaves its VM registered (a temporary exit
// after a start error) does not break the next try in the same slot and
// the same VirtualBox home: the next one has its own result name, so its
// own VM, and ends with status 0 and nothing left behind.
TEST_F(ClientGuestrunTest, SecondTryAfterAFailedOneRunsInItsOwnVm) {
    write_all(vbox_home + "/VBoxManage.faults", "start-error name=VERR_VMX_IN_VMX_ROOT_MODE times=1\n");
    CLIENT_RUN first = try_task();
    ASSERT_EQ(first.exit_code, 4) << context(first);
    std::string first_vm = vm_name_of(result_name(first));
    EXPECT_NE(vbox("list vms").find("\"" + first_vm + "\""), std::string::npos) << "left registered, as it should";
    // Why it ended: the reason of the temporary exit and guestrun's note.
    EXPECT_NE(first.out.find("reason 'Forign VM Hypervisor locked hardware acceleration features.'"), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("    NOTE: VirtualBox hypervisor reports that another hypervisor has locked"),
              std::string::npos)
        << first.out;

    CLIENT_RUN second = try_task();
    ASSERT_EQ(second.exit_code, 0) << context(second);
    std::string second_vm = vm_name_of(result_name(second));
    EXPECT_NE(result_name(second), result_name(first));
    EXPECT_NE(second_vm, first_vm);
    std::string calls = read_all(vbox_home + "/VBoxManage.calls");
    EXPECT_NE(calls.find("createvm --name " + second_vm), std::string::npos) << calls;
    int summary = second.find("summary");
    ASSERT_NE(summary, -1);
    EXPECT_EQ(number(second.events[summary], "fraction_done"), 1) << context(second);
    EXPECT_EQ(vbox("list vms"), "");
    EXPECT_EQ(vbox("list runningvms"), "");
}

// A task that fails says why under its summary: the exit status read from
// what guestrun really ends with, and the log lines that tell the cause.
TEST_F(ClientGuestrunTest, FailedTaskSaysWhyUnderTheSummary) {
    struct CASE {
        const char* what;
        const char* faults;    // fault rules of the VirtualBox stand-in
        const char* job;       // vbox_job.xml; null: none in the slot
        const char* why;       // the exit status explained
        const char* log_line;  // one of the lines shown under the summary
    } cases[] = {
        {"a VirtualBox command fails", "fail startvm code=0x80070057\n", JOB,
         "exit status 87: the VirtualBox command 'startvm \"quern_",
         "VBoxManage: error: Injected failure of 'startvm'"},
        // A memory size the job file's reader refuses leaves none, which
        // VirtualBox refuses: the command and VirtualBox's answer explain
        // the status, not what ERR_EXEC means elsewhere (a crashed
        // service), and the reader's refusal is among the lines.
        {"a memory size with its unit", "",
         "<vbox_job><os_name>Linux26</os_name><memory_size_mb>1024MB</memory_size_mb></vbox_job>\n",
         "exit status 108: the VirtualBox command 'modifyvm \"quern_",
         "parse_job_file(): refused memory_size_mb '1024MB': the memory is a whole number of MB from 4 to 2097152; "
         "keeping VirtualBox's default"},
        {"no job file", "", nullptr, "exit status 148: error code -108 ERR_FOPEN (fopen() failed)",
         "can't parse job file: -108"},
        {"a job file that is no XML", "", "<vbox_job><os_name>Linux26</os_name>",
         "exit status 144: error code -112 ERR_XML_PARSE", "can't parse job file: -112"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf " + slot).c_str()), 0);
        write_all(vbox_home + "/VBoxManage.faults", c.faults);
        std::vector<std::string> files = {"vm_image.vdi"};
        if (c.job) {
            write_all(project + "/vbox_job.xml", c.job);
            files.push_back("vbox_job.xml");
        }
        CLIENT_RUN r = try_task(files);
        EXPECT_EQ(r.exit_code, 3) << context(r);
        std::vector<std::string> out = lines_of(r.out);
        size_t summary = 0;
        while (summary < out.size() && out[summary].rfind("quern-client: task failed", 0) != 0) summary++;
        ASSERT_LT(summary + 3, out.size()) << r.out;
        EXPECT_EQ(out[summary + 1].rfind(std::string("  ") + c.why, 0), 0u) << out[summary + 1];
        EXPECT_EQ(out[summary + 2], "  last error, warning and note lines of " + slot + "/stderr.txt:");
        bool shown = false;
        for (size_t i = summary + 3; i < out.size() && out[i].rfind("    ", 0) == 0; i++) {
            shown = shown || out[i] == std::string("    ") + c.log_line;
        }
        EXPECT_TRUE(shown) << r.out;
        EXPECT_EQ(r.out.find("SOCKS"), std::string::npos) << r.out;
        EXPECT_NE(r.find("summary", c.log_line), -1) << "the summary event carries the lines too";
    }
}

// Two tries started at once, with one VirtualBox home and no result name
// given, get result names, and so VMs, of their own: neither one's
// clean-up can touch the other's VM.
TEST_F(ClientGuestrunTest, TwoTriesAtOnceRunInTheirOwnVms) {
    std::vector<pid_t> pids;
    for (const char* name : {"a", "b"}) {
        pids.push_back(start({"--slot-dir", root + "/slot_" + name, "--events", root + "/events_" + name + ".jsonl",
                              "--timeout", "120", "--quiet", "--project-dir", project, "--checkpoint-period", "600",
                              "--file", "vbox_job.xml", "--file", "vm_image.vdi", "--", guestrun}));
    }
    std::set<std::string> vms;
    for (size_t i = 0; i < pids.size(); i++) {
        CLIENT_RUN r = wait_for(pids[i]);
        EXPECT_EQ(r.exit_code, 0) << i << "\n"
                                  << read_all(root + "/slot_" + std::string(i ? "b" : "a") + "/stderr.txt");
        r.events = lines_of(read_all(root + "/events_" + std::string(i ? "b" : "a") + ".jsonl"));
        vms.insert(vm_name_of(result_name(r)));
    }
    EXPECT_EQ(vms.size(), 2u);
    std::string calls = read_all(vbox_home + "/VBoxManage.calls");
    for (const std::string& vm : vms) EXPECT_NE(calls.find("createvm --name " + vm), std::string::npos) << calls;
    EXPECT_EQ(vbox("list vms"), "");
}

// A try can see a checkpoint soon: --checkpoint-offset 0 has guestrun take
// its first snapshot once the job's interval has passed, without the random
// delay of up to ten minutes on top.
TEST_F(ClientGuestrunTest, ACheckpointOffsetOfZeroShowsACheckpointSoon) {
    write_all(project + "/vbox_job.xml",
              "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
              "<minimum_checkpoint_interval>2</minimum_checkpoint_interval></vbox_job>\n");
    write_all(project + "/vm_image.vdi", "#guestscript\nat 0 cpu 10\nat 8 poweroff\n");
    CLIENT_RUN r = run({"--project-dir", project, "--checkpoint-period", "1", "--checkpoint-offset", "0", "--file",
                        "vbox_job.xml", "--file", "vm_image.vdi"},
                       {}, guestrun);
    ASSERT_EQ(r.exit_code, 0) << context(r);
    EXPECT_NE(read_all(slot + "/stderr.txt").find("Feature: Checkpoint interval offset (0 seconds)"), std::string::npos)
        << context(r);
    EXPECT_NE(r.find("checkpoint"), -1) << context(r);
}

}  // namespace
