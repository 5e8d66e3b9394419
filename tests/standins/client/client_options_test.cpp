// Command-line parsing of quern-client: what a person may type wrong, and
// what the parsed record holds for the forms that are right.
#include "standins/client/client_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the arguments by value, so the program name put in front shifts only the local copy and a
// caller's table row keeps its own indices. The array handed on has no null pointer at its end, so
// the count is the only bound the parser gets.
int parse(std::vector<const char*> args, CLIENT_OPTIONS& opt, std::string& error) {
    args.insert(args.begin(), "quern-client");
    return parse_client_args(static_cast<int>(args.size()), args.data(), opt, error);
}

// One refused command line. The program name is left out because parse() adds it, and the pointers
// refer to string literals, so rows can be copied freely.
struct BAD_LINE {
    std::vector<const char*> args;
    const char* message;  // part of the one-line error
};

// Runs each row through the parser and checks three things: the call fails with -1, the message
// holds the expected text, and it stays on one line.
TEST(ClientOptions, BadCommandLinesGiveOneClearMessage) {
    // Each row should have one thing wrong, or another error could be reported first. So rows end
    // in "--" and an application unless the missing value or application is itself the point, and
    // rows about file names give --project-dir, since without it the expected error is "need
    // --project-dir".
    const BAD_LINE cases[] = {
        {{"--bogus", "--", "app"}, "unknown option --bogus"},
        {{"--slot-dir"}, "--slot-dir needs a value"},
        {{"--slot-dir", "s"}, "no application given"},
        {{"stray", "--", "app"}, "unexpected argument 'stray'"},
        {{"--quiet=1", "--", "app"}, "--quiet takes no value"},
        {{"--ncpus", "many", "--", "app"}, "--ncpus wants a number"},
        {{"--cpu-usage-limit", "150", "--", "app"}, "from 0 to 100"},
        {{"--restarts", "-1", "--", "app"}, "--restarts wants an integer"},
        {{"--slot", "1x", "--", "app"}, "--slot wants an integer"},
        {{"--file", "disk.vdi", "--", "app"}, "need --project-dir"},
        {{"--project-dir", "p", "--file", "../etc/passwd", "--", "app"}, "inside the project directory"},
        {{"--project-dir", "p", "--file", "/etc/passwd", "--", "app"}, "inside the project directory"},
        {{"--project-dir", "p", "--file", "a=sub/b", "--", "app"}, "not a plain file name"},
        {{"--project-dir", "p", "--link", "a=..", "--", "app"}, "not a plain file name"},
        {{"--project-dir", "p", "--file", "a", "--link", "x/a", "--", "app"}, "two task files named 'a'"},
        {{"--at", "5", "--", "app"}, "SECONDS:ACTION"},
        {{"--at", "soon:quit", "--", "app"}, "not a time"},
        {{"--at", "-1:quit", "--", "app"}, "not a time"},
        {{"--at", "3:explode", "--", "app"}, "unknown action 'explode'"},
        {{"--at", "3:quit:ncpus=2", "--", "app"}, "only reread takes settings"},
        {{"--at", "3:reread:color=red", "--", "app"}, "NAME=VALUE"},
        {{"--at", "3:reread:ncpus", "--", "app"}, "NAME=VALUE"},
        {{"--client-version", "7.5", "--", "app"}, "MAJOR.MINOR.RELEASE"},
        {{"--client-pid", "me", "--", "app"}, "--client-pid"},
        {{"--shm-key", "0", "--", "app"}, "--shm-key"},
        {{"--upload-status", "ok", "--", "app"}, "--upload-status"},
        {{"--events", "", "--", "app"}, "non-empty value"},
        {{"-x", "--", "app"}, "unexpected argument '-x'"},
        // A soft-link file in place of an image guestrun opens would be
        // attached as the disk itself; the message names the working form.
        {{"--project-dir", "p", "--link", "disk.vdi=vm_image.vdi", "--", "app"}, "--file disk.vdi=vm_image.vdi"},
        {{"--project-dir", "p", "--link", "img/vm_image.vdi", "--", "app"}, "--file img/vm_image.vdi=vm_image.vdi"},
        {{"--project-dir", "p", "--link", "d.vdi=vm_image_12.vdi", "--", "app"}, "does not follow soft links"},
        {{"--project-dir", "p", "--link", "c.vdi=vm_cache.vdi", "--", "app"}, "does not follow soft links"},
        {{"--project-dir", "p", "--link", "ctx.iso=vm_isocontext.iso", "--", "app"}, "does not follow soft links"},
        {{"--checkpoint-offset", "0", "--", "quern-example-app"}, "an option of guestrun"},
        {{"--checkpoint-offset", "600", "--", "guestrun"}, "--checkpoint-offset"},
    };
    for (const BAD_LINE& c : cases) {
        // A fresh record and message for each row, so text left by an earlier row cannot satisfy
        // the search below.
        CLIENT_OPTIONS opt;
        std::string error;
        EXPECT_EQ(parse(c.args, opt, error), -1) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// One long valid line that mixes the two ways to give a value, "--slot-dir=s3" and "--slot 3",
// with a flag that takes none, --vbox-window. If a flag swallowed its neighbour, the fields after
// it would come out wrong.
TEST(ClientOptions, ValuesReachTheirFields) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(parse({"--slot-dir=s3",
                     "--slot",
                     "3",
                     "--ncpus",
                     "2.5",
                     "--client-version",
                     "8.0.2",
                     "--client-pid",
                     "self",
                     "--shm-key",
                     "0x1234",
                     "--vbox-window",
                     "--project-dir",
                     "proj",
                     "--file",
                     "job.xml=vbox_job.xml",
                     "--link",
                     "img/disk.vdi",
                     "--restarts",
                     "2",
                     "--",
                     "app",
                     "--duration",
                     "3"},
                    opt, error),
              0)
        << error;
    EXPECT_EQ(opt.slot_dir, "s3");
    EXPECT_EQ(opt.slot, 3);
    // The processor count may be a fraction, unlike --slot and --restarts, which want integers.
    EXPECT_DOUBLE_EQ(opt.ncpus, 2.5);
    // The version is split at its dots: "8.0.2" gives 8, 0 and 2. Two parts alone, as in "7.5",
    // are refused in the table above.
    EXPECT_EQ(opt.major_version, 8);
    EXPECT_EQ(opt.minor_version, 0);
    EXPECT_EQ(opt.release, 2);
    // The word "self" sets a flag of its own; a word such as "me" is refused.
    EXPECT_TRUE(opt.client_pid_self);
    // The key may be written in hexadecimal: "0x1234" is 4660.
    EXPECT_EQ(opt.shm_key, 0x1234);
    EXPECT_TRUE(opt.vbox_window);
    EXPECT_EQ(opt.restarts, 2);
    // Files and links share one list in command-line order, told apart by the link flag. The size
    // is asserted because the lines below index into it.
    ASSERT_EQ(opt.files.size(), 2u);
    EXPECT_EQ(opt.files[0].source, "job.xml");
    EXPECT_EQ(opt.files[0].logical, "vbox_job.xml");
    EXPECT_FALSE(opt.files[0].link);
    EXPECT_EQ(opt.files[1].source, "img/disk.vdi");
    // With no "=NAME" part, the logical name is the last component of the source path:
    // "img/disk.vdi" becomes "disk.vdi".
    EXPECT_EQ(opt.files[1].logical, "disk.vdi");
    EXPECT_TRUE(opt.files[1].link);
    // Everything after "--" belongs to the application, options included.
    EXPECT_EQ(opt.app_argv, (std::vector<std::string>{"app", "--duration", "3"}));
}

TEST(ClientOptions, DefaultsSuitAHeartbeatClientWithMappedMemory) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(parse({"--", "app"}, opt, error), 0);
    // -1 stands for no key given; it cannot be confused with a key of 0, which the parser refuses.
    EXPECT_EQ(opt.shm_key, -1);
    EXPECT_EQ(opt.client_pid, 0);
    EXPECT_FALSE(opt.client_pid_self);
    EXPECT_EQ(opt.restarts, 0);
    // Only the sign is checked, as any negative value means that no delay was set on the command
    // line.
    EXPECT_LT(opt.restart_delay, 0);  // the marker's delay
    EXPECT_DOUBLE_EQ(opt.cpu_usage_limit, 100);
}

// The actions are given at 9, 2.5 and 4 seconds and must come out as 2.5, 4 and 9, so suspend is
// first and resume last whatever the order typed.
TEST(ClientOptions, ScriptedActionsAreSortedAndCarryRereadChanges) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(
        parse({"--at", "9:resume", "--at", "2.5:suspend", "--at", "4:reread:cpu_usage_limit=50,ncpus=2", "--", "app"},
              opt, error),
        0)
        << error;
    ASSERT_EQ(opt.actions.size(), 3u);
    EXPECT_EQ(opt.actions[0].kind, ACTION_SUSPEND);
    EXPECT_DOUBLE_EQ(opt.actions[0].at, 2.5);
    EXPECT_EQ(opt.actions[1].kind, ACTION_REREAD);
    // The text after "reread:" is cut at commas and then at "=", so "cpu_usage_limit=50,ncpus=2"
    // gives two changes, kept in the order written.
    ASSERT_EQ(opt.actions[1].changes.size(), 2u);
    EXPECT_EQ(opt.actions[1].changes[0].name, "cpu_usage_limit");
    EXPECT_DOUBLE_EQ(opt.actions[1].changes[0].value, 50);
    EXPECT_EQ(opt.actions[1].changes[1].name, "ncpus");
    EXPECT_EQ(opt.actions[2].kind, ACTION_RESUME);
    for (const SCRIPTED_ACTION& a : opt.actions) EXPECT_FALSE(a.done);
}

TEST(ClientOptions, HelpNeedsNoApplication) {
    for (const char* form : {"--help", "-h"}) {
        CLIENT_OPTIONS opt;
        std::string error;
        ASSERT_EQ(parse({form}, opt, error), 0) << form << ": " << error;
        EXPECT_TRUE(opt.help) << form;
    }
    // Every action name the parser accepts is in the help text.
    for (CLIENT_ACTION_KIND k : {ACTION_SUSPEND, ACTION_RESUME, ACTION_QUIT, ACTION_ABORT, ACTION_REREAD,
                                 ACTION_NETWORK_OFF, ACTION_NETWORK_ON, ACTION_STOP_HEARTBEAT}) {
        // The kinds in this loop are listed by hand, so a new action is covered only once it is
        // added there.
        EXPECT_NE(std::string(client_usage()).find(action_name(k)), std::string::npos) << action_name(k);
    }
}

// The names guestrun opens images under, and near misses it never opens.
TEST(ClientOptions, GuestrunImageNames) {
    // The numbered form takes one or more digits after the underscore, as "_1" and "_42" show.
    for (const char* name :
         {"vm_image.vdi", "vm_image_1.vdi", "vm_image_42.vdi", "vm_cache.vdi", "vm_isocontext.iso"}) {
        EXPECT_TRUE(is_guestrun_image_name(name)) << name;
    }
    // The whole name has to match: an underscore with no digits, a letter in place of the number,
    // another extension or a trailing ".bak" each rule it out.
    for (const char* name : {"disk.vdi", "vm_image.vmdk", "vm_image_.vdi", "vm_image_x.vdi", "vm_image_1.vdi.bak",
                             "vm_floppy_0.img", "vbox_job.xml"}) {
        EXPECT_FALSE(is_guestrun_image_name(name)) << name;
    }
    // A link to anything else stays allowed.
    CLIENT_OPTIONS opt;
    std::string error;
    // Neither link has a "=NAME" part, so the names tested against the image names are
    // "vbox_job.xml" and "data.vdi". The latter shows that the .vdi extension alone does not get a
    // link refused.
    EXPECT_EQ(parse({"--project-dir", "p", "--link", "vbox_job.xml", "--link", "data.vdi", "--", "app"}, opt, error), 0)
        << error;
}

// The trap of the old quick start: a disk image under a name guestrun never
// opens idles the guest until the timeout. Only guestrun is warned about.
TEST(ClientOptions, ImagesGuestrunWouldNotOpenAreWarnedAbout) {
    // The number of warnings must match exactly; the hint is looked up in the first one and is
    // ignored when none is expected. The first row gives guestrun with a directory, so the program
    // is recognised by the last part of its path.
    struct CASE {
        std::vector<const char*> args;
        size_t warnings;
        const char* hint;
    } cases[] = {
        {{"--project-dir", "p", "--file", "disk.vdi", "--", "/opt/bin/guestrun"}, 1, "--file disk.vdi=vm_image.vdi"},
        {{"--project-dir", "p", "--file", "img/boot.iso", "--", "guestrun"}, 1, "'boot.iso' will not be attached"},
        {{"--project-dir", "p", "--file", "disk.vdi=vm_image.vdi", "--file", "vbox_job.xml", "--", "guestrun"}, 0, ""},
        {{"--project-dir", "p", "--file", "disk.vdi", "--", "quern-example-app"}, 0, ""},
    };
    for (const CASE& c : cases) {
        CLIENT_OPTIONS opt;
        std::string error;
        // A doubtful image name is no parse error: the line is accepted, and the warnings are
        // computed afterwards from the finished record.
        ASSERT_EQ(parse(c.args, opt, error), 0) << error;
        std::vector<std::string> w = task_file_warnings(opt);
        // Must stop here on a mismatch, since w[0] below would not exist in an empty list. Index 3
        // is the first --file value in each row.
        ASSERT_EQ(w.size(), c.warnings) << c.args[3];
        if (c.warnings) {
            EXPECT_NE(w[0].find(c.hint), std::string::npos) << w[0];
        }
    }
}

// The checkpoint offset of a try reaches guestrun as its own option, first,
// so that the application's own arguments keep their order.
TEST(ClientOptions, CheckpointOffsetIsPassedToGuestrun) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(parse({"--checkpoint-offset", "0", "--", "build/bin/guestrun", "--trickle", "60"}, opt, error), 0)
        << error;
    // The option and its value go in right after the program, at positions 1 and 2, which moves
    // "--trickle" from 1 to 3.
    EXPECT_EQ(opt.app_argv,
              (std::vector<std::string>{"build/bin/guestrun", "--checkpoint-offset", "0", "--trickle", "60"}));
    // A second record, so nothing from the first parse carries over: without the option, the
    // application's arguments stay exactly as typed.
    CLIENT_OPTIONS plain;
    ASSERT_EQ(parse({"--", "guestrun"}, plain, error), 0) << error;
    EXPECT_EQ(plain.app_argv, std::vector<std::string>{"guestrun"});
}

// Every try gets its own result name, so guestrun gives it its own VM: two
// clients started in the same millisecond differ in their process ids, and
// one that reuses an id in its random part.
TEST(ClientOptions, DefaultResultNameNamesTheSlotTheMomentAndTheTry) {
    const double t = 1798108312.612;  // 2026-12-24 10:31:52.612 UTC
    // The parts are slot, UTC time to the millisecond, process id in decimal and the random part
    // in hexadecimal, padded to eight digits: 0x3fa9c2 becomes "003fa9c2".
    EXPECT_EQ(default_result_name(0, t, 8143, 0x3fa9c2u), "test_result_0_20261224T103152.612Z_8143_003fa9c2");
    // The base for the four comparisons below, each of which changes a single argument, so a part
    // dropped from the name fails its own line.
    const std::string one = default_result_name(0, t, 100, 1);
    // One millisecond is the smallest step the name can show; times closer than that rely on the
    // process id and the random part.
    EXPECT_NE(one, default_result_name(0, t + 0.001, 100, 1));
    EXPECT_NE(one, default_result_name(3, t, 100, 1));
    EXPECT_NE(one, default_result_name(0, t, 101, 1));
    EXPECT_NE(one, default_result_name(0, t, 100, 2));
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(parse({"--", "app"}, opt, error), 0);
    EXPECT_EQ(opt.result_name, "") << "left for the start to fill in";
}

}  // namespace
