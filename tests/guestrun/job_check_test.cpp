// guestrun --check in a job folder: the job file's problems with their
// lines, the media the run would attach, the files it would copy, and the
// flags some elements need; exit status 0 only when nothing is found.

#include "guestrun/job_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::SlotDir;
using fake_vbox::write_text;

namespace {

// Tests check_job(), which looks through a job folder, prints findings and returns an exit status.
// A test puts a job file and media files into a slot folder, calls the fixture's check(), and
// compares the printed text with what it expects and the status left in rc_. The slot folder has
// to be the working directory during the call, because the default job file is given without a
// folder. Table-driven tests either compare the whole text or cut off the closing summary line and
// compare the findings alone. closest_element_name() is tried by itself, without a folder.
const char* const PLAIN_JOB =
    "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>512</memory_size_mb>\n</vbox_job>\n";
// A processor with hardware virtualization, and one without.
const char* const VMX_FLAGS = "fpu vme de pse vmx sse2";
// Differs from VMX_FLAGS only in the missing vmx flag, so a changed result between the two comes
// from that flag alone.
const char* const PLAIN_FLAGS = "fpu vme de pse sse2";

// Holds one slot folder and the status of the latest check. GoogleTest builds a new fixture object
// for each test, so no file or status passes from one test to the next, but within a test both
// stay until they are overwritten.
class JobCheckTest : public ::testing::Test {
protected:
    // check_job's output; its exit status in rc_.
    std::string check(const std::string& file = "", int vmimage = 0, const std::string& image = "",
                      const char* cpu_flags = VMX_FLAGS) {
        // open_memstream() allocates the buffer and keeps this pointer and the length up to date,
        // but both are dependable only after a flush or close of the stream.
        char* text = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&text, &len);
        // The options take the image name before the image number, the reverse of this method's
        // parameters. File and image are both strings, so exchanging those two would still compile
        // and would check the wrong file.
        rc_ = check_job({file, image, vmimage, cpu_flags}, out);
        // Closing comes before the string is built: it flushes what check_job() printed and sets
        // the final text and len.
        fclose(out);
        std::string s(text, len);
        // The buffer of open_memstream() belongs to the caller and must go back through free(),
        // after its content has been copied into s.
        free(text);
        return s;
    }
    // Replaces the job file of an earlier call in the same test, which lets a loop over cases
    // reuse one folder.
    void job(const std::string& text) { write_text(slot_.file("vbox_job.xml"), text); }
    // A regular file is enough for the check. The text only has to be something other than a
    // soft-link element, which would be reported.
    void image(const std::string& name = "vm_image.vdi") { write_text(slot_.file(name), "#guestscript\n"); }

    // Supplies the folder that relative names such as vbox_job.xml are resolved in.
    SlotDir slot_;
    // Starts at -1, a value no test expects, so reading it before check() has run fails the
    // comparison. It must be read after the check() it belongs to and before the next one.
    int rc_ = -1;
};

// The baseline for the other tests: without findings the output is exactly one closing line, so
// any extra warning for a plain job fails here.
TEST_F(JobCheckTest, AGoodFolderRuns) {
    job(PLAIN_JOB);
    image();
    EXPECT_EQ("vbox_job.xml: the job would run as written\n", check());
    EXPECT_EQ(0, rc_);
}

TEST_F(JobCheckTest, ProblemsOfTheFileCarryTheirLines) {
    // The misspelt element stands on the third line, which is the number the finding must carry. A
    // valid memory size is included because its absence would be a second finding.
    job("<vbox_job>\n  <os_name>Linux26</os_name>\n  <job_duraton>60</job_duraton>\n"
        "  <memory_size_mb>512</memory_size_mb>\n</vbox_job>\n");
    image();
    EXPECT_EQ(
        "vbox_job.xml:3: unknown element <job_duraton>; the run ignores it; did you mean <job_duration>?\n"
        "vbox_job.xml: 1 problem; the job would not run as written\n",
        check());
    EXPECT_EQ(1, rc_);
}

// Each case prepares its own folder and has at least one finding, so the expected status is 1
// throughout.
TEST_F(JobCheckTest, WhatTheRunWouldFindInTheFolder) {
    struct Case {
        const char* name;
        const char* job;
        // A plain function pointer, so the lambdas in the table cannot capture anything and
        // receive the folder as their argument.
        void (*prepare)(const SlotDir& slot);
        // Chooses the image file the check looks for: 0 stands for vm_image.vdi, while 3 gives
        // vm_image_3.vdi. That case creates only vm_image.vdi, so the numbered name is reported as
        // absent.
        int vmimage;
        // The complete findings in the order they are printed, without the closing line that
        // counts them.
        const char* output;
    } cases[] = {
        {"no image", PLAIN_JOB, [](const SlotDir&) {}, 0,
         "vm_image.vdi: not in this folder; the run could not attach the disk image\n"},
        {"image is a link", PLAIN_JOB,
         [](const SlotDir& s) {
             // The target of the link exists, so the finding is about the link itself and not
             // about a dangling name.
             write_text(s.file("disk.vdi"), "disk");
             // The target is relative and therefore resolves inside the slot folder. A failing
             // ASSERT_EQ returns from this lambda only; the case would still go on to the
             // comparison.
             ASSERT_EQ(0, symlink("disk.vdi", s.file("vm_image.vdi").c_str()));
         },
         0,
         "vm_image.vdi: a symbolic link: the run would attach the file it points to and the clean-up at the end "
         "would delete that file; put a copy of the disk image here\n"},
        {"image is a soft-link file", PLAIN_JOB,
         [](const SlotDir& s) { write_text(s.file("vm_image.vdi"), "<soft_link>/project/disk.vdi</soft_link>\n"); }, 0,
         "vm_image.vdi: a soft link to /project/disk.vdi: the run attaches this small file itself, not the disk "
         "image; put a copy of the disk image here\n"},
        {"image is a folder", PLAIN_JOB,
         [](const SlotDir& s) { std::filesystem::create_directory(s.file("vm_image.vdi")); }, 0,
         "vm_image.vdi: not a regular file; the run could not attach it as the disk image\n"},
        {"--vmimage picks the image", PLAIN_JOB, [](const SlotDir& s) { write_text(s.file("vm_image.vdi"), "d"); }, 3,
         "vm_image_3.vdi: not in this folder; the run could not attach the disk image\n"},
        {"cache disk and context image",
         "<vbox_job><memory_size_mb>64</memory_size_mb><enable_cache_disk/><enable_isocontextualization/></vbox_job>",
         [](const SlotDir& s) { write_text(s.file("vm_image.vdi"), "d"); }, 0,
         "vm_cache.vdi: not in this folder; the run could not attach the cache disk\n"
         "vm_isocontext.iso: not in this folder; the run could not attach the context image\n"},
        {"a file to copy is missing",
         "<vbox_job><memory_size_mb>64</memory_size_mb><enable_shared_directory/>\n"
         "<copy_to_shared>input.txt</copy_to_shared>\n<copy_to_shared>here.txt</copy_to_shared></vbox_job>",
         [](const SlotDir& s) {
             write_text(s.file("vm_image.vdi"), "d");
             write_text(s.file("here.txt"), "x");
         },
         0,
         "vbox_job.xml:2: <copy_to_shared> 'input.txt': not a file in this folder; the run would fail to copy it. "
         "Put the file beside the job file, or drop the element\n"},
        {"elements that need a flag",
         "<vbox_job><memory_size_mb>64</memory_size_mb><copy_to_shared>input.txt</copy_to_shared>\n"
         "<completion_trigger_file>done</completion_trigger_file>\n<pf_guest_port>80</pf_guest_port></vbox_job>",
         [](const SlotDir& s) {
             // Both files exist, so nothing is reported as missing and the three findings come
             // from the absent enabling elements alone.
             write_text(s.file("vm_image.vdi"), "d");
             write_text(s.file("input.txt"), "x");
         },
         0,
         "vbox_job.xml:1: <copy_to_shared> without <enable_shared_directory/>; the run copies nothing\n"
         "vbox_job.xml:2: trigger files without <enable_shared_directory/>; the guest has no shared folder to write "
         "them into\n"
         "vbox_job.xml:3: port forwards without <enable_network/>; the run adds none\n"},
    };
    for (const Case& c : cases) {
        // A new folder per case keeps an image or link made by one case out of the next. The files
        // go in through this object, because job() and image() would write into the fixture's
        // slot_ instead.
        SlotDir slot;  // the working directory for this case
        write_text(slot.file("vbox_job.xml"), c.job);
        c.prepare(slot);
        std::string out = check("", c.vmimage);
        // Finds the end of the last finding. Starting at size - 2 skips the final line break: for
        // "a\nb\n" the search starts at index 2, finds the break at index 1, and the substring of
        // length 2 is "a\n".
        size_t last = out.rfind('\n', out.size() - 2);
        EXPECT_EQ(c.output, out.substr(0, last + 1)) << c.name;
        EXPECT_EQ(1, rc_) << c.name;
    }
}

TEST_F(JobCheckTest, TheFileTheRunWouldRead) {
    // By default the job file's soft link is followed, as the run does; a
    // file named on the command line is read as named.
    write_text(slot_.file("real_job.xml"), "<vbox_job><foo/><memory_size_mb>64</memory_size_mb></vbox_job>\n");
    // The link names the file by its path in the slot, and the findings below must carry that path
    // instead of vbox_job.xml, which shows where their line numbers belong.
    job("<soft_link>" + slot_.file("real_job.xml") + "</soft_link>\n");
    image();
    EXPECT_EQ(slot_.file("real_job.xml") +
                  ":1: unknown element <foo/>; the run ignores it; remove it (job-file.md lists the elements a job "
                  "file may hold)\n" +
                  slot_.file("real_job.xml") + ": 1 problem; the job would not run as written\n",
              check());
    // vbox_job.xml still links to the faulty file at this point, so a clean result proves that the
    // named file was read in its place.
    write_text(slot_.file("other.xml"), PLAIN_JOB);
    EXPECT_EQ("other.xml: the job would run as written\n", check("other.xml"));
    EXPECT_EQ(0, rc_);
    // A file that is not there, or not a job file, stops the check before
    // the folder is looked at.
    EXPECT_EQ(
        "missing.xml: cannot be opened (No such file or directory); the run stops with ERR_FOPEN (exit status "
        "148)\n"
        "missing.xml: 1 problem; the job would not run as written\n",
        check("missing.xml"));
    // The image is present in this folder, so the single problem comes from the job file that
    // could not be opened.
    EXPECT_EQ(1, rc_);
}

// What the reader takes but a run would trip over: each finding names the
// element's line, what is wrong and the fix. Errors make the exit status 1,
// warnings alone leave it 0.
TEST_F(JobCheckTest, WhatTheReaderTakesButTheRunTripsOver) {
    struct Case {
        const char* name;
        const char* elements;  // inside <vbox_job>, after a first line with <os_name>
        const char* cpu_flags;
        // Empty when the job is accepted without remark.
        const char* output;  // the findings, without the closing line
        // Tells errors from warnings: a case with findings and status 0 holds warnings only.
        int rc;
    } cases[] = {
        {"no memory size", "", VMX_FLAGS,
         "vbox_job.xml: no <memory_size_mb>: VirtualBox would refuse the VM's empty memory size and the run would "
         "fail. Give the guest's memory as the number of megabytes alone, e.g. <memory_size_mb>1024</memory_size_mb>\n",
         1},
        {"an empty memory size", "<memory_size_mb></memory_size_mb>", VMX_FLAGS,
         "vbox_job.xml:2: <memory_size_mb> left out: the VM would be created with an empty memory size, which "
         "VirtualBox refuses, and the run would fail. Give the guest's memory as the number of megabytes alone, e.g. "
         "<memory_size_mb>1024</memory_size_mb>\n",
         1},
        // The reader refuses a memory size VirtualBox would not take; left
        // out, it is as fatal as none.
        {"memory with its unit", "<memory_size_mb>1024MB</memory_size_mb>", VMX_FLAGS,
         "vbox_job.xml:2: <memory_size_mb> '1024MB': the memory is a whole number of MB from 4 to 2097152; the run "
         "leaves it out and keeps VirtualBox's default\n"
         "vbox_job.xml:2: <memory_size_mb> left out: the VM would be created with an empty memory size, which "
         "VirtualBox refuses, and the run would fail. Give the guest's memory as the number of megabytes alone, e.g. "
         "<memory_size_mb>1024</memory_size_mb>\n",
         1},
        {"memory too small", "<memory_size_mb>2</memory_size_mb>", VMX_FLAGS,
         "vbox_job.xml:2: <memory_size_mb> '2': the memory is a whole number of MB from 4 to 2097152; the run "
         "leaves it out and keeps VirtualBox's default\n"
         "vbox_job.xml:2: <memory_size_mb> left out: the VM would be created with an empty memory size, which "
         "VirtualBox refuses, and the run would fail. Give the guest's memory as the number of megabytes alone, e.g. "
         "<memory_size_mb>1024</memory_size_mb>\n",
         1},
        {"memory at the lower bound", "<memory_size_mb>4</memory_size_mb>", VMX_FLAGS, "", 0},
        // Times the reader refuses are errors of the check.
        {"negative duration", "<memory_size_mb>64</memory_size_mb>\n<job_duration>-60</job_duration>", VMX_FLAGS,
         "vbox_job.xml:3: <job_duration> -60: a time is 0 to 1000000000 seconds; the run leaves it out and keeps 0\n",
         1},
        {"infinite interval",
         "<memory_size_mb>64</memory_size_mb>\n<minimum_checkpoint_interval>inf</minimum_checkpoint_interval>",
         VMX_FLAGS,
         "vbox_job.xml:3: <minimum_checkpoint_interval> inf: a time is 0 to 1000000000 seconds; the run leaves it "
         "out and keeps 600\n",
         1},
        {"triggers named from the slot",
         "<memory_size_mb>64</memory_size_mb><enable_shared_directory/>\n"
         "<trickle_trigger_file>ok</trickle_trigger_file>\n"
         "<trickle_trigger_file>shared/result</trickle_trigger_file>\n"
         "<completion_trigger_file>shared/done</completion_trigger_file>",
         VMX_FLAGS,
         "vbox_job.xml:4: <trickle_trigger_file> 'shared/result': a trigger is a name inside the shared folder, so "
         "the run would wait for shared/shared/result, which the guest never writes. Write "
         "<trickle_trigger_file>result</trickle_trigger_file>\n"
         "vbox_job.xml:5: <completion_trigger_file> 'shared/done': a trigger is a name inside the shared folder, so "
         "the run would wait for shared/shared/done, which the guest never writes. Write "
         "<completion_trigger_file>done</completion_trigger_file>\n",
         1},
        {"progress outside the shared folder",
         "<memory_size_mb>64</memory_size_mb><enable_shared_directory/>\n"
         "<fraction_done_filename>progress.txt</fraction_done_filename>",
         VMX_FLAGS,
         "vbox_job.xml:3: warning: <fraction_done_filename> 'progress.txt' is read from the slot, outside the shared "
         "folder the guest writes into: the progress would stay at 0 %. Write "
         "<fraction_done_filename>shared/progress.txt</fraction_done_filename> if the guest writes it there\n",
         0},
        {"progress in the shared folder",
         "<memory_size_mb>64</memory_size_mb><enable_shared_directory/>\n"
         "<fraction_done_filename>shared/progress.txt</fraction_done_filename>",
         VMX_FLAGS, "", 0},
        {"a host port the run replaces",
         "<memory_size_mb>64</memory_size_mb><enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
         "<pf_host_port>8080</pf_host_port>",
         VMX_FLAGS,
         "vbox_job.xml:4: warning: <pf_host_port> 8080: the run replaces it with a free port it chooses (a restart "
         "with the one it chose before) and announces that port; leave the element out, and read the address the "
         "run announces\n",
         0},
        {"a copy from the shared folder",
         "<memory_size_mb>64</memory_size_mb><enable_shared_directory/>\n"
         "<copy_to_shared>shared/input.txt</copy_to_shared>",
         VMX_FLAGS,
         "vbox_job.xml:3: warning: <copy_to_shared> 'shared/input.txt' names a file in the shared folder, which the "
         "guest sees already; the run would copy it to shared/shared/input.txt. Name the file of the job folder: "
         "<copy_to_shared>input.txt</copy_to_shared>\n",
         0},
    };
    for (const Case& c : cases) {
        job(std::string("<vbox_job><os_name>Linux26</os_name>\n") + c.elements + "</vbox_job>\n");
        image();
        std::string out = check();
        size_t last = out.rfind('\n', out.size() - 2);
        // A job without findings prints a single line, so the search finds no earlier line break
        // and the expected text is empty. With findings, everything up to and including the last
        // finding's line break is compared.
        EXPECT_EQ(c.output, last == std::string::npos ? "" : out.substr(0, last + 1)) << c.name;
        EXPECT_EQ(c.rc, rc_) << c.name << "\n" << out;
    }
}

// The same job is checked against different processor flags. Either vmx or svm is enough, but the
// hypervisor flag outweighs a vmx flag that is also present.
TEST_F(JobCheckTest, A64BitGuestNeedsHardwareVirtualization) {
    job("<vbox_job>\n<os_name>Linux26_64</os_name>\n<memory_size_mb>64</memory_size_mb></vbox_job>\n");
    image();
    struct Case {
        const char* flags;
        const char* why;  // "" when the guest can run
    } cases[] = {
        {VMX_FLAGS, ""},
        {"fpu svm sse2", ""},
        {PLAIN_FLAGS, "the processor offers neither VT-x nor AMD-V (no vmx or svm flag)"},
        {"fpu vmx hypervisor",
         "this host is itself a virtual machine (hypervisor flag), and a run switches acceleration off there"},
    };
    for (const Case& c : cases) {
        std::string out = check("", 0, "", c.flags);
        // For a host that can run the guest the status alone is compared; the expected finding
        // below is put together only for the refusing hosts.
        if (!*c.why) {
            EXPECT_EQ(0, rc_) << c.flags << "\n" << out;
            continue;
        }
        EXPECT_EQ("vbox_job.xml:2: <os_name> Linux26_64: a 64-bit guest needs hardware virtualization, and " +
                      std::string(c.why) +
                      ", so the run would stop before the VM starts. Run it on a host with VT-x or AMD-V "
                      "(guestrun --check-host tells), or use a 32-bit OS type\n"
                      "vbox_job.xml: 1 problem; the job would not run as written\n",
                  out)
            << c.flags;
        EXPECT_EQ(1, rc_) << c.flags;
    }
}

// A job folder checked from elsewhere: its media and copies are looked
// for beside its job file, and the image may have another name.
TEST_F(JobCheckTest, AJobFolderFromOutsideIt) {
    std::filesystem::create_directory(slot_.file("myjob"));
    write_text(slot_.file("myjob/vbox_job.xml"),
               "<vbox_job><memory_size_mb>64</memory_size_mb><enable_shared_directory/>"
               "<copy_to_shared>input.txt</copy_to_shared></vbox_job>\n");
    // The copied file lies beside the job file and not in the working directory, so looking for it
    // in the wrong folder would add a finding.
    write_text(slot_.file("myjob/input.txt"), "x");
    // Deliberately not the default image name: the first three cases pass only by naming it, and
    // the last one fails by leaving the name out.
    write_text(slot_.file("myjob/disk.vdi"), "#guestscript\n");
    struct Case {
        // A folder, the same folder with a trailing slash, and the job file itself must all lead
        // to the same path in the output, without a doubled slash.
        const char* file;
        // An empty name makes the check fall back to vm_image.vdi.
        const char* image;
        const char* output;
        int rc;
    } cases[] = {
        {"myjob", "disk.vdi", "myjob/vbox_job.xml: the job would run as written\n", 0},
        {"myjob/", "disk.vdi", "myjob/vbox_job.xml: the job would run as written\n", 0},
        {"myjob/vbox_job.xml", "disk.vdi", "myjob/vbox_job.xml: the job would run as written\n", 0},
        {"myjob", "",
         "myjob/vm_image.vdi: not in this folder; the run could not attach the disk image\n"
         "myjob/vbox_job.xml: 1 problem; the job would not run as written\n",
         1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.output, check(c.file, 0, c.image)) << c.file;
        EXPECT_EQ(c.rc, rc_) << c.file;
    }
}

// Small slips find their element: a lost letter, two letters swapped, a missing ending. The short
// "os" is too far from os_name to be suggested, and "hostport" shows that children of
// <port_forward> are candidates too.
TEST(JobCheck, ClosestElementName) {
    struct Case {
        const char* name;
        const char* closest;
    } cases[] = {
        {"job_duraton", "job_duration"},
        {"memory_size", "memory_size_mb"},
        {"enable_netwrok", "enable_network"},
        {"os", ""},
        {"hostport", "host_port"},
        {"completely_unrelated_thing", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.closest, closest_element_name(c.name)) << c.name;
}

TEST_F(JobCheckTest, TextAfterTheEndIsReported) {
    job(PLAIN_JOB + std::string("stray words\n"));
    image();
    EXPECT_EQ(
        "vbox_job.xml:5: text 'stray words' after </vbox_job>; the run never reads it. Move it inside an element, "
        "or delete it\n"
        "vbox_job.xml: 1 problem; the job would not run as written\n",
        check());
    EXPECT_EQ(1, rc_);
    // A tag after the end is the reader's to report, once.
    job(PLAIN_JOB + std::string("<os_name>x</os_name>\n"));
    std::string out = check();
    // Two line breaks mean one finding and the closing line; a second report of the same tag would
    // make it three.
    EXPECT_EQ(2u, std::count(out.begin(), out.end(), '\n')) << out;
    EXPECT_NE(std::string::npos, out.find("after </vbox_job>")) << out;
}

}  // namespace
