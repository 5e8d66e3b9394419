// Slot preparation: inputs checked before anything is created, task files
// copied or linked, leftovers of an earlier run removed, and the task
// description written so that the runtime reads back what was asked for.
#include "standins/client/slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "tests/standins/client/client_test_files.h"

namespace {

// Runs prepare_slot and its helpers on a throwaway directory tree. The fixture builds a small
// project and options for a slot that does not exist yet. A test then changes the options or
// plants something in the slot, calls prepare_slot, and looks at the return code, the error text,
// the SLOT and the files on disk. The init data test goes on to change and rewrite the description
// through the same SLOT. The last two tests need no fixture and check cpu_features_from_cpuinfo
// and relative_path on their own.
class SlotTest : public TempDirTest {
protected:
    void SetUp() override {
        // The base class creates root, and each path below is built from it, so this has to run
        // first.
        TempDirTest::SetUp();
        project = root + "/projects/p";
        // Only the project is created here. The slot stays absent, which BadInputsCreateNothing
        // relies on when it checks that root/slots never appears.
        ASSERT_EQ(system(("mkdir -p " + project + "/img").c_str()), 0);
        write_all(project + "/job.xml", "<vbox_job/>\n");
        write_all(project + "/img/disk.vdi", "disk image bytes");
        // The slot lies two levels below root, which is why the soft link expected later climbs
        // with two `..` parts.
        opt.slot_dir = root + "/slots/0";
        opt.project_dir = project;
        opt.app_argv = {"app"};
    }
    std::string project;
    CLIENT_OPTIONS opt;
};

TEST_F(SlotTest, CopiesAndLinksTaskFiles) {
    // Each entry gives the name in the project, the name in the slot, and whether to link instead
    // of copy. The image loses its img/ directory on the way into the slot.
    opt.files = {{"job.xml", "vbox_job.xml", false}, {"img/disk.vdi", "disk.vdi", true}};
    SLOT slot;
    std::string error;
    ASSERT_EQ(prepare_slot(opt, slot, error), 0) << error;
    EXPECT_EQ(read_all(opt.slot_dir + "/vbox_job.xml"), "<vbox_job/>\n");
    // The soft link points from the slot into the project, relatively.
    EXPECT_EQ(read_all(opt.slot_dir + "/disk.vdi"), "<soft_link>../../projects/p/img/disk.vdi</soft_link>\n");
    // Joins the link's target to the slot directory by hand, so the relative path is shown to lead
    // to the real image and not only to look right.
    EXPECT_EQ(read_all(opt.slot_dir + "/../../projects/p/img/disk.vdi"), "disk image bytes");
    // The list holds the names used in the slot, in the order of opt.files, for copies and links
    // alike.
    EXPECT_EQ(slot.prepared, (std::vector<std::string>{"vbox_job.xml", "disk.vdi"}));
    EXPECT_TRUE(exists(opt.slot_dir + "/collected"));
}

// Both a copy and a soft-link file replace a symbolic link at their place.
TEST_F(SlotTest, SlotFileReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    ASSERT_EQ(system(("mkdir -p " + opt.slot_dir).c_str()), 0);
    std::string victim = root + "/victim.txt";
    write_all(victim, "keep me");
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "soft-link file" : "copy");
        std::string dst = opt.slot_dir + "/vbox_job.xml";
        // The first pass leaves a regular file here, and symlink fails on a name that exists. On
        // the first pass there is nothing to remove, so the result is ignored.
        unlink(dst.c_str());
        ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);
        opt.files = {{"job.xml", "vbox_job.xml", link}};
        SLOT slot;
        std::string error;
        ASSERT_EQ(prepare_slot(opt, slot, error), 0) << error;
        // Had the write followed the link, this file would now hold the job text or a soft-link
        // tag.
        EXPECT_EQ(read_all(victim), "keep me");
        std::string text = read_all(dst);
        if (link) {
            EXPECT_EQ(text.find("<soft_link>"), 0u) << text;
        } else {
            EXPECT_EQ(text, "<vbox_job/>\n");
        }
    }
}

TEST_F(SlotTest, BadInputsCreateNothing) {
    struct CASE {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers; the directory
        // they need is handed in as root.
        void (*setup)(CLIENT_OPTIONS&, const std::string& root);
        const char* message;
    };
    const CASE cases[] = {
        {"missing project file",
         [](CLIENT_OPTIONS& o, const std::string&) {
             o.files = {{"nope.vdi", "nope.vdi", false}};
         },
         "nope.vdi is missing"},
        {"missing project dir",
         [](CLIENT_OPTIONS& o, const std::string& r) {
             o.project_dir = r + "/elsewhere";
             o.files = {{"job.xml", "job.xml", true}};
         },
         "does not exist"},
        {"unreadable init data", [](CLIENT_OPTIONS& o, const std::string& r) { o.init_data_file = r + "/none.xml"; },
         "cannot open the init data file"},
        {"init data that does not parse",
         [](CLIENT_OPTIONS& o, const std::string& r) {
             o.init_data_file = r + "/bad.xml";
             // The bad file goes directly into root, so it does not disturb the check that
             // root/slots is absent.
             write_all(o.init_data_file, "<not_init_data/>\n");
         },
         "cannot parse the init data file"},
    };
    for (const CASE& c : cases) {
        // Each case works on its own copy, so the bad setting of one case cannot cause the failure
        // of the next.
        CLIENT_OPTIONS o = opt;
        c.setup(o, root);
        SLOT slot;
        std::string error;
        EXPECT_NE(prepare_slot(o, slot, error), 0) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        // Checking the parent directory and not just slots/0 also catches a run that made the
        // parent and then gave up.
        EXPECT_FALSE(exists(root + "/slots")) << c.what;
    }
}

TEST_F(SlotTest, UnwritableSlotIsReported) {
    // A slot below a regular file cannot be created, whoever runs the test.
    write_all(root + "/plainfile", "x");
    opt.slot_dir = root + "/plainfile/slot";
    SLOT slot;
    std::string error;
    EXPECT_EQ(prepare_slot(opt, slot, error), ERR_MKDIR);
    EXPECT_NE(error.find("cannot create the slot directory"), std::string::npos) << error;
}

TEST_F(SlotTest, LeftoversOfAnEarlierRunAreRemoved) {
    ASSERT_EQ(system(("mkdir -p " + opt.slot_dir).c_str()), 0);
    const char* stale[] = {"quern_finish_called", "quern_temporary_exit", "trickle_up.xml", "quern_ufr_result.zip",
                           "quern_ufs_result.zip"};
    for (const char* name : stale) write_all(opt.slot_dir + "/" + name, "old\n");
    write_all(opt.slot_dir + "/example_checkpoint.txt", "1.5\n");
    SLOT slot;
    std::string error;
    ASSERT_EQ(prepare_slot(opt, slot, error), 0) << error;
    for (const char* name : stale) EXPECT_FALSE(exists(opt.slot_dir + "/" + name)) << name;
    // The application's own files are its business.
    EXPECT_TRUE(exists(opt.slot_dir + "/example_checkpoint.txt"));
}

TEST_F(SlotTest, SlotWhoseLockIsHeldIsRefused) {
    ASSERT_EQ(system(("mkdir -p " + opt.slot_dir).c_str()), 0);
    std::string lock = opt.slot_dir + "/quern_lockfile";
    // ready carries the child's answer to the parent, release tells the child to let go. Index 0
    // is the reading end, 1 the writing end.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Record locks belong to a process, so another one must hold it.
        int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0664);
        struct flock fl;
        // Zero for l_start and l_len makes the lock cover the whole file, whatever its length.
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_SETLK does not wait, so a failed open or a refused lock is reported at once as 'n'.
        char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // Blocks until the parent has finished its checks, which keeps the lock held during them.
        if (read(release[0], &c, 1) < 0) _exit(1);
        // Ending the process drops the lock. _exit also keeps the forked copy from running the
        // test program's own exit handlers.
        _exit(0);
    }
    char c = 0;
    // Waits until the child has tried for the lock; checking earlier could find it still free.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(lock_holder(lock), child);
    SLOT slot;
    std::string error;
    EXPECT_EQ(prepare_slot(opt, slot, error), ERR_ALREADY_RUNNING);
    EXPECT_NE(error.find("is in use: process " + std::to_string(child)), std::string::npos) << error;
    ASSERT_EQ(write(release[1], "x", 1), 1);
    // Once the child is reaped its lock is certainly gone, so the checks that follow do not race
    // with its exit.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(lock_holder(lock), 0);
    // The child never deleted the lock file, so a slot is refused because of a held lock and not
    // because the file exists.
    EXPECT_EQ(prepare_slot(opt, slot, error), 0) << error;
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(SlotTest, InitDataReadsBackAsWritten) {
    opt.slot = 7;
    opt.result_name = "res_7";
    opt.major_version = 8;
    opt.minor_version = 1;
    opt.release = 4;
    opt.client_pid_self = true;
    opt.vm_extensions_disabled = true;
    opt.using_sandbox = true;
    // The ampersand has to be escaped in the XML and come back as a single character.
    opt.user_name = "Ada & Co";
    opt.host_name = "lab-host";
    opt.host_total_credit = 12.5;
    opt.p_features = "FPU VMX sse2";
    opt.p_features_given = true;
    opt.cpu_usage_limit = 50;
    // The two rates differ, so a mix-up of download and upload would show when they are read back.
    opt.max_bytes_sec_down = 102400;
    opt.max_bytes_sec_up = 51200;
    opt.daily_xfer_limit_mb = 300;
    opt.checkpoint_period = 1;
    opt.shm_key = 0x5151;
    SLOT slot;
    std::string error;
    ASSERT_EQ(prepare_slot(opt, slot, error), 0) << error;

    FILE* f = fopen((opt.slot_dir + "/init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA back;
    ASSERT_EQ(parse_init_data_file(f, back), 0);
    fclose(f);
    EXPECT_EQ(back.slot, 7);
    EXPECT_STREQ(back.result_name, "res_7");
    EXPECT_EQ(back.major_version, 8);
    EXPECT_EQ(back.minor_version, 1);
    EXPECT_EQ(back.release, 4);
    EXPECT_EQ(back.client_pid, static_cast<int>(getpid()));
    EXPECT_TRUE(back.vm_extensions_disabled);
    EXPECT_TRUE(back.using_sandbox);
    EXPECT_STREQ(back.user_name, "Ada & Co");
    EXPECT_STREQ(back.host_info.domain_name, "lab-host");
    EXPECT_DOUBLE_EQ(back.host_total_credit, 12.5);
    // Given as "FPU VMX sse2", the features come back in lower case.
    EXPECT_STREQ(back.host_info.p_features, "fpu vmx sse2");
    EXPECT_DOUBLE_EQ(back.global_prefs.cpu_usage_limit, 50);
    EXPECT_DOUBLE_EQ(back.global_prefs.max_bytes_sec_down, 102400);
    EXPECT_DOUBLE_EQ(back.global_prefs.max_bytes_sec_up, 51200);
    EXPECT_DOUBLE_EQ(back.global_prefs.daily_xfer_limit_mb, 300);
    EXPECT_DOUBLE_EQ(back.checkpoint_period, 1);
    EXPECT_EQ(back.shm_key, 0x5151);
    EXPECT_STREQ(back.project_dir, project.c_str());

    // A reread rewrites the file with the changes.
    apply_init_data_changes(slot.aid, {{"cpu_usage_limit", 25}, {"ncpus", 3}});
    ASSERT_EQ(write_slot_init_data(slot, error), 0) << error;
    f = fopen((opt.slot_dir + "/init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(parse_init_data_file(f, back), 0);
    fclose(f);
    // The first file said 50, so 25 can only come from the rewritten one, even though `back` is
    // reused.
    EXPECT_DOUBLE_EQ(back.global_prefs.cpu_usage_limit, 25);
    EXPECT_DOUBLE_EQ(back.ncpus, 3);
    EXPECT_FALSE(exists(opt.slot_dir + "/init_data.xml.tmp"));
}

TEST_F(SlotTest, GivenInitDataIsUsedAsTheTaskDescription) {
    std::string given = root + "/given.xml";
    const std::string text =
        "<app_init_data>\n<shm_key>4660</shm_key>\n<slot>3</slot>\n<future_element>x</future_element>\n"
        "</app_init_data>\n";
    write_all(given, text);
    opt.init_data_file = given;
    SLOT slot;
    std::string error;
    ASSERT_EQ(prepare_slot(opt, slot, error), 0) << error;
    // Tells a description taken from a file apart from one built out of the options.
    EXPECT_FALSE(slot.init_data_generated);
    // The given file is parsed as well as copied, so the SLOT knows the key and slot number that
    // the options never set.
    EXPECT_EQ(slot.aid.shm_key, 4660);
    EXPECT_EQ(slot.aid.slot, 3);
    // Copied byte for byte, so nothing the parser skips is lost.
    EXPECT_EQ(read_all(opt.slot_dir + "/init_data.xml"), text);
}

TEST(CpuFeatures, FirstProcessorFlagsAreTaken) {
    struct CASE {
        const char* file;
        const char* expected;
    };
    const CASE cases[] = {
        {"cpuinfo_x86.txt",
         "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov vmx sse2 ht syscall nx hypervisor"},
        {"cpuinfo_arm.txt", "fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid"},
    };
    for (const CASE& c : cases) {
        // The x86 and ARM samples name this line differently, flags and Features, and both must
        // give the words in file order with single spaces.
        EXPECT_EQ(cpu_features_from_cpuinfo(read_all(std::string(QUERN_TEST_DATA_DIR) + "/client/" + c.file)),
                  c.expected)
            << c.file;
    }
    // Text without such a line gives an empty string.
    EXPECT_EQ(cpu_features_from_cpuinfo("processor : 0\nmodel name : x\n"), "");
}

TEST(RelativePath, FromSlotIntoProject) {
    // The common part is /a. Leaving slots/0 takes two steps up, and projects/p/f is then
    // appended.
    EXPECT_EQ(relative_path("/a/slots/0", "/a/projects/p/f"), "../../projects/p/f");
    EXPECT_EQ(relative_path("/a/b", "/a/b/c"), "c");
    // Equal paths give a dot, not an empty string.
    EXPECT_EQ(relative_path("/a/b", "/a/b"), ".");
    EXPECT_EQ(relative_path("/x", "/y/z"), "../y/z");
}

}  // namespace
