// The command line: the run's options, the requests that answer at once,
// and the help and version texts.

#include "guestrun/command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "guestrun/supervisor.h"
#include "guestrun/vbox_vm.h"
#include "lib/version.h"
#include "tests/guestrun/reference_doc.h"

namespace {

// Everything `print` writes into a stream.
template <typename PRINT>
std::string printed(PRINT print, int& rc) {
    // The stream allocates the buffer and sets `text` and `len` when it is flushed or closed. The
    // string is therefore copied only after fclose, and the buffer is then the caller's to free.
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    rc = print(out);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
}

// The command line "guestrun" + `args`, parsed.
COMMAND_LINE parse(const std::vector<const char*>& args, SUPERVISOR& sv, VBOX_VM& vm) {
    // The casts only satisfy the char** parameter; the arguments are string literals, so the
    // parser must not write to them. Unlike the argv of main, this one has no null pointer at the
    // end, so parsing has to stay within argc.
    std::vector<char*> argv{const_cast<char*>("guestrun")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), sv, vm);
}

// Only used to label failures; a space follows each argument, including the last.
std::string joined(const std::vector<const char*>& args) {
    std::string s;
    for (const char* a : args) s += std::string(a) + " ";
    return s;
}

// A value that cannot be used leaves the default: "--vmimage x" gives 0, and a stray word does not
// stop the options around it. In "--trickle --help" the second word is consumed as the value, so
// the period stays 0 and no help is requested.
TEST(CommandLine, Options) {
    struct Case {
        std::vector<const char*> args;
        double trickle, nthreads;
        int vmimage;
        bool register_only;
    } cases[] = {
        {{}, 0, 0, 0, false},
        {{"--trickle", "3600"}, 3600, 0, 0, false},
        {{"--nthreads", "2.5", "--vmimage", "3"}, 0, 2.5, 3, false},
        {{"--register_only", "stray", "--vmimage", "x"}, 0, 0, 0, true},
        {{"--vmimage", "2", "--nthreads"}, 0, 0, 2, false},  // value missing: ignored
        {{"--trickle"}, 0, 0, 0, false},
        {{"--trickle", "--help"}, 0, 0, 0, false},  // a required value is taken whatever it is
        {{"--checkpoint-offset", "0", "--trickle", "60"}, 60, 0, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("guestrun")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        SUPERVISOR sv;
        VBOX_VM vm;
        // The trickle period is a global, not a member of SUPERVISOR or VBOX_VM, so new objects do
        // not reset it. Without this line the 3600 of one case would leak into the next.
        trickle_period = 0;
        testing::internal::CaptureStderr();
        COMMAND_LINE cl = parse_command_line(static_cast<int>(argv.size()), argv.data(), sv, vm);
        // Messages about ignored arguments are not the subject here, so anything printed is
        // captured and dropped.
        testing::internal::GetCapturedStderr();
        std::string name = std::to_string(c.args.size()) + " args";
        EXPECT_EQ(c.trickle, trickle_period) << name;
        EXPECT_EQ(c.nthreads, sv.nthreads) << name;
        EXPECT_EQ(c.vmimage, sv.vmimage) << name;
        EXPECT_EQ(c.register_only, vm.register_only) << name;
        EXPECT_FALSE(cl.help || cl.version || cl.check) << name;
    }
    // Leaves the global as other tests in this binary expect to find it.
    trickle_period = 0;
}

// A request does not end the parsing: "-V --help" sets both flags and "--vmimage 2 --version"
// still stores the 2. The file after --check is optional and is taken only if it does not begin
// with a dash, so "job.xml" is a file but "--vmimage" and "-" are not. Option names must match
// exactly, including case.
TEST(CommandLine, RequestsOfAPerson) {
    struct Case {
        std::vector<const char*> args;
        bool help, version, check;
        const char* check_file;
        int vmimage;
    } cases[] = {
        {{"--help"}, true, false, false, "", 0},
        {{"-h"}, true, false, false, "", 0},
        {{"--vmimage", "2", "--version"}, false, true, false, "", 2},
        {{"-V", "--help"}, true, true, false, "", 0},
        {{"--check"}, false, false, true, "", 0},
        {{"--check", "job.xml"}, false, false, true, "job.xml", 0},
        {{"--check", "--vmimage", "3"}, false, false, true, "", 3},  // an option is no file
        {{"--vmimage", "3", "--check", "-"}, false, false, true, "", 3},
        {{"help", "-help", "--Help"}, false, false, false, "", 0},
        {{"--check", "myjob", "--image", "disk.vdi"}, false, false, true, "myjob", 0},
    };
    for (const Case& c : cases) {
        std::string name = joined(c.args);
        SUPERVISOR sv;
        VBOX_VM vm;
        COMMAND_LINE cl = parse(c.args, sv, vm);
        EXPECT_EQ(c.help, cl.help) << name;
        EXPECT_EQ(c.version, cl.version) << name;
        EXPECT_EQ(c.check, cl.check) << name;
        EXPECT_EQ(c.check_file, cl.check_file) << name;
        EXPECT_EQ(c.vmimage, sv.vmimage) << name;
    }
}

// What a command line leaves, and why: without a client it is refused
// (main), under one each ignored argument is logged once.
TEST(CommandLine, IgnoredArguments) {
    // Repeats are reported once, in the order they first appear: "stray --chek stray" gives two
    // entries. A missing value is reported under the option alone, a bad one together with its
    // value. An offset of -1 means that none was accepted; 0 and 599 are both allowed.
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> ignored;  // "text: why"
        int checkpoint_offset;
    } cases[] = {
        {{"--trickle", "60", "--nthreads", "2"}, {}, -1},
        {{"--chek"}, {"--chek: unknown option"}, -1},
        {{"stray", "--chek", "stray"}, {"stray: not an option", "--chek: unknown option"}, -1},
        {{"--vmimage"}, {"--vmimage: needs a value (N)"}, -1},
        {{"--checkpoint-offset", "0"}, {}, 0},
        {{"--checkpoint-offset", "599"}, {}, 599},
        {{"--checkpoint-offset", "600"},
         {"--checkpoint-offset 600: needs a whole number of seconds from 0 to 599"},
         -1},
        {{"--checkpoint-offset", "-1"}, {"--checkpoint-offset -1: needs a whole number of seconds from 0 to 599"}, -1},
        {{"--checkpoint-offset", "1.5"},
         {"--checkpoint-offset 1.5: needs a whole number of seconds from 0 to 599"},
         -1},
        {{"--image"}, {"--image: needs a value (NAME)"}, -1},
    };
    for (const Case& c : cases) {
        std::string name = joined(c.args);
        SUPERVISOR sv;
        VBOX_VM vm;
        trickle_period = 0;
        COMMAND_LINE cl = parse(c.args, sv, vm);
        std::vector<std::string> ignored;
        // Text and reason are joined into one string so that the lists can be compared directly
        // and a mismatch prints readably.
        for (const IGNORED_ARGUMENT& a : cl.ignored) ignored.push_back(a.text + ": " + a.why);
        EXPECT_EQ(c.ignored, ignored) << name;
        EXPECT_EQ(c.checkpoint_offset, sv.checkpoint_offset_given) << name;
    }
    trickle_period = 0;
}

TEST(CommandLine, RefusalAndLogOfIgnoredArguments) {
    COMMAND_LINE cl;
    // The list is filled by hand, so this test covers the two outputs without depending on the
    // parser.
    cl.ignored = {{"--chek", "unknown option"}, {"x", "not an option"}};
    int rc = -1;
    std::string refusal = printed([&](FILE* out) { return refuse_arguments(cl, out); }, rc);
    EXPECT_EQ(EXIT_USAGE, rc);
    // Position 0 means that the refusal must start with the reasons, one per line, before the
    // usage text.
    EXPECT_EQ(0u, refusal.find("guestrun: '--chek': unknown option\nguestrun: 'x': not an option\nUsage: guestrun"))
        << refusal;
    EXPECT_NE(std::string::npos, refusal.find("Nothing was run")) << refusal;
    // log_ignored_arguments takes no stream and writes to standard error, so `printed` cannot be
    // used for it.
    testing::internal::CaptureStderr();
    log_ignored_arguments(cl);
    std::string log = testing::internal::GetCapturedStderr();
    // The space in front shows that the message follows something else on its line; that prefix is
    // not checked.
    EXPECT_NE(std::string::npos, log.find(" ignored argument '--chek': unknown option\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" ignored argument 'x': not an option\n")) << log;
}

TEST(CommandLine, StandaloneStartSaysWhereTheLogIs) {
    int rc = 0;
    std::string text = printed(
        [](FILE* out) {
            // The function returns no status, so the lambda supplies the 0 that `printed` needs.
            print_standalone_start(out);
            return 0;
        },
        rc);
    char dir[4096];
    // The text must name the actual working directory, so the expected path is asked from the
    // system and not written down.
    ASSERT_NE(nullptr, getcwd(dir, sizeof dir));
    EXPECT_NE(std::string::npos, text.find("standalone run of the job in " + std::string(dir))) << text;
    EXPECT_NE(std::string::npos, text.find(std::string(dir) + "/stderr.txt")) << text;
}

TEST(CommandLine, HelpSaysWhatAFirstTimeUserNeeds) {
    int rc = -1;
    std::string help = printed(print_help, rc);
    EXPECT_EQ(0, rc);
    // Walking the option table means that a new option fails here until the help mentions it, with
    // a short name in the form "-h, --help".
    for (const COMMAND_OPTION& o : COMMAND_OPTIONS) {
        EXPECT_NE(std::string::npos, help.find(o.name)) << o.name;
        if (o.short_name) {
            EXPECT_NE(std::string::npos, help.find(std::string(o.short_name) + ", " + o.name)) << o.name;
        }
    }
    const char* needed[] = {
        "vbox_job.xml",        "vm_image.vdi",        "It must be a copy of its own", "deletes it",   "stderr.txt",
        "vbox_checkpoint.txt", "quern_finish_called", "quern_temporary_exit",         "/job-file.md", "man guestrun",
        "--check-host",
    };
    for (const char* text : needed) EXPECT_NE(std::string::npos, help.find(text)) << text;
    // The newline is not counted, so a line of exactly 80 characters still fits.
    for (size_t start = 0, end; start < help.size(); start = end + 1) {
        end = help.find('\n', start);
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    }
}

TEST(CommandLine, VersionNamesTheProgramAndTheRuntime) {
    int rc = -1;
    EXPECT_EQ("guestrun " + std::to_string(GUESTRUN_VERSION_MAJOR) + "." + std::to_string(GUESTRUN_VERSION_MINOR) +
                  "." + std::to_string(GUESTRUN_VERSION_RELEASE) + " (QUERN runtime " + QUERN_VERSION_STRING + ")\n",
              printed(print_version, rc));
    // `rc` is set by the call inside the comparison above, so it can only be checked afterwards.
    EXPECT_EQ(0, rc);
}

// The check runs both ways: every option must be in the reference table, and everything quoted in
// the table's first column must be an option.
TEST(CommandLine, ReferenceListsEveryOption) {
    std::vector<std::string> listed;
    for (const std::vector<std::string>& cells : reference_doc::table_under("## guestrun's options")) {
        for (const std::string& q : reference_doc::quoted_in(cells.empty() ? "" : cells[0])) listed.push_back(q);
    }
    for (const COMMAND_OPTION& o : COMMAND_OPTIONS) {
        std::string written = o.name;
        // An option without a value has an empty value_name, not a null one. One with a value must
        // be listed together with it, as in "--trickle SECONDS".
        if (o.value_name[0]) written += std::string(" ") + o.value_name;
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), written)) << written;
        if (o.short_name) {
            EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), o.short_name)) << o.short_name;
        }
    }
    for (const std::string& q : listed) {
        // Cuts "--trickle SECONDS" down to "--trickle". Without a space, find returns npos and the
        // whole entry is kept.
        std::string name = q.substr(0, q.find(' '));
        bool known = false;
        // short_name may be null, so it is tested before it is compared with a string.
        for (const COMMAND_OPTION& o : COMMAND_OPTIONS)
            known |= name == o.name || (o.short_name && name == o.short_name);
        EXPECT_TRUE(known) << "the reference lists " << q << ", which guestrun does not know";
    }
}

}  // namespace
