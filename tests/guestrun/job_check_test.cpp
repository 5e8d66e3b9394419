// guestrun --check in a job folder: the job file's problems with their
// lines, the media the run would attach, the files it would copy, and the
// flags some elements need; exit status 0 only when nothing is found.

#include "guestrun/job_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::SlotDir;
using fake_vbox::write_text;

namespace {

// The smallest job the check passes without a remark. The folder cases reuse it so that their
// output lines come from the folder and not from the job file.
const char* const PLAIN_JOB = "<vbox_job>\n  <os_name>Linux26</os_name>\n</vbox_job>\n";

// Each test writes a job file and, where needed, an image into its slot directory, then calls
// check(), which returns the printed text and leaves the exit status in rc_. The two are compared
// separately because a script relies on the status and a person reads the text.
class JobCheckTest : public ::testing::Test {
protected:
    // check_job's output; its exit status in rc_.
    std::string check(const std::string& file = "", int vmimage = 0) {
        // open_memstream allocates the buffer itself and brings text and len up to date only on a
        // flush or close. So fclose must come before the string is built, and free after it, once
        // the bytes have been copied.
        char* text = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&text, &len);
        rc_ = check_job(file, vmimage, out);
        fclose(out);
        std::string s(text, len);
        free(text);
        return s;
    }
    void job(const std::string& text) { write_text(slot_.file("vbox_job.xml"), text); }
    // The content hardly matters: a regular file that is not a soft link is enough for the check,
    // and other tests write a single letter.
    void image(const std::string& name = "vm_image.vdi") { write_text(slot_.file(name), "#guestscript\n"); }

    SlotDir slot_;
    // Starts at a value that no test expects, so reading it before check() has run fails the
    // comparison.
    int rc_ = -1;
};

TEST_F(JobCheckTest, AGoodFolderRuns) {
    job(PLAIN_JOB);
    image();
    EXPECT_EQ("vbox_job.xml: the job would run as written\n", check());
    EXPECT_EQ(0, rc_);
}

TEST_F(JobCheckTest, ProblemsOfTheFileCarryTheirLines) {
    // The misspelt element sits on the third line, which is the 3 in the expected text. The run
    // would merely ignore it, yet one such problem is enough for status 1.
    job("<vbox_job>\n  <os_name>Linux26</os_name>\n  <job_duraton>60</job_duraton>\n</vbox_job>\n");
    image();
    EXPECT_EQ(
        "vbox_job.xml:3: unknown element <job_duraton>; the run ignores it\n"
        "vbox_job.xml: 1 problem; the job would not run as written\n",
        check());
    EXPECT_EQ(1, rc_);
}

// Each case builds a folder with one kind of trouble and lists the output without its closing
// summary line. A vmimage of 0 means vm_image.vdi, and 3 means vm_image_3.vdi, so that case fails
// although vm_image.vdi is there.
TEST_F(JobCheckTest, WhatTheRunWouldFindInTheFolder) {
    struct Case {
        const char* name;
        const char* job;
        // A plain function pointer, so the lambdas cannot capture anything and reach the folder
        // only through their argument.
        void (*prepare)(const SlotDir& slot);
        int vmimage;
        const char* output;
    } cases[] = {
        {"no image", PLAIN_JOB, [](const SlotDir&) {}, 0,
         "vm_image.vdi: not in this folder; the run could not attach the disk image\n"},
        {"image is a link", PLAIN_JOB,
         [](const SlotDir& s) {
             // The target is written first so that the link does not dangle: the report must come
             // from its being a link, not from a missing file.
             write_text(s.file("disk.vdi"), "disk");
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
        {"cache disk and context image", "<vbox_job><enable_cache_disk/><enable_isocontextualization/></vbox_job>",
         [](const SlotDir& s) { write_text(s.file("vm_image.vdi"), "d"); }, 0,
         "vm_cache.vdi: not in this folder; the run could not attach the cache disk\n"
         "vm_isocontext.iso: not in this folder; the run could not attach the context image\n"},
        {"a file to copy is missing",
         "<vbox_job><enable_shared_directory/><copy_to_shared>input.txt</copy_to_shared>"
         "<copy_to_shared>here.txt</copy_to_shared></vbox_job>",
         [](const SlotDir& s) {
             // The image and here.txt are present, which leaves input.txt as the single thing to
             // report.
             write_text(s.file("vm_image.vdi"), "d");
             write_text(s.file("here.txt"), "x");
         },
         0, "vbox_job.xml: <copy_to_shared> 'input.txt': not a file in this folder; the run would fail to copy it\n"},
        {"elements that need a flag",
         "<vbox_job><copy_to_shared>input.txt</copy_to_shared><completion_trigger_file>done"
         "</completion_trigger_file><pf_guest_port>80</pf_guest_port></vbox_job>",
         [](const SlotDir& s) {
             // With input.txt in place, the line about copying can only come from the missing
             // flag.
             write_text(s.file("vm_image.vdi"), "d");
             write_text(s.file("input.txt"), "x");
         },
         0,
         "vbox_job.xml: <copy_to_shared> without <enable_shared_directory/>; the run copies nothing\n"
         "vbox_job.xml: trigger files without <enable_shared_directory/>; the guest has no shared folder to write "
         "them into\n"
         "vbox_job.xml: port forwards without <enable_network/>; the run adds none\n"},
    };
    for (const Case& c : cases) {
        SlotDir slot;  // the working directory for this case
        write_text(slot.file("vbox_job.xml"), c.job);
        c.prepare(slot);
        std::string out = check("", c.vmimage);
        // Cuts off the summary line. Starting at size - 2 steps over the final newline, so the
        // search finds the one before the last line: for "a\nb\n" it starts at 2, finds 1 and
        // keeps "a\n". If there is only one line, rfind gives npos, npos + 1 wraps to 0 and the
        // kept text is empty, which matches no case.
        size_t last = out.rfind('\n', out.size() - 2);
        EXPECT_EQ(c.output, out.substr(0, last + 1)) << c.name;
        EXPECT_EQ(1, rc_) << c.name;
    }
}

TEST_F(JobCheckTest, TheFileTheRunWouldRead) {
    // By default the job file's soft link is followed, as the run does; a
    // file named on the command line is read as named.
    write_text(slot_.file("real_job.xml"), "<vbox_job><foo/></vbox_job>\n");
    // The report must name the file the link leads to, since its line numbers belong to that file.
    job("<soft_link>" + slot_.file("real_job.xml") + "</soft_link>\n");
    image();
    EXPECT_EQ(slot_.file("real_job.xml") + ":1: unknown element <foo/>; the run ignores it\n" +
                  slot_.file("real_job.xml") + ": 1 problem; the job would not run as written\n",
              check());
    // vbox_job.xml still links to the faulty job here, so a good result shows that other.xml was
    // read instead.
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
    // The check's own status is 1; the 148 in the text is the status the run would end with.
    EXPECT_EQ(1, rc_);
}

}  // namespace
