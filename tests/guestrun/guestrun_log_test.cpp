// The supervisor's log prefix and the shapes of its messages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

namespace {

TEST(GuestrunLogTest, PrefixIsLocalTimeAndPid) {
    char buf[GUESTRUN_MSG_PREFIX_LEN];
    ASSERT_EQ(buf, guestrun_msg_prefix(buf, sizeof(buf)));
    std::string prefix = buf;
    EXPECT_EQ(prefix.size(), fake_vbox::prefix_length_at(prefix, 0)) << prefix;
    EXPECT_NE(std::string::npos, prefix.find(" (" + std::to_string(getpid()) + "):"));
}

TEST(GuestrunLogTest, PrefixIsCutToTheBuffer) {
    char buf[12];
    memset(buf, 'x', sizeof(buf));
    guestrun_msg_prefix(buf, sizeof(buf));
    EXPECT_EQ(11u, strlen(buf));
    char full[GUESTRUN_MSG_PREFIX_LEN];
    guestrun_msg_prefix(full, sizeof(full));
    EXPECT_EQ(0, strncmp(full, buf, 4));  // the year
}

TEST(GuestrunLogTest, MessagesTakeThePrefixWhereTheirShapeSays) {
    fake_vbox::SlotDir slot;
    struct Case {
        const char* shape;
        void (*write)();
        const char* expected;
    } cases[] = {
        {"one line", [] { log_msg("VM state change detected. (old = '%s', new = '%s')\n", "a", "b"); },
         "PREFIX VM state change detected. (old = 'a', new = 'b')\n"},
        // Only the first line of a single message carries the prefix.
        {"message with lines", [] { log_msg("Error in %s for VM: %d\nCommand:\n%s\n", "x", -1, "c"); },
         "PREFIX Error in x for VM: -1\nCommand:\nc\n"},
        // Every line of the format, but none inside a value.
        {"prefixed lines", [] { log_lines("Creating failed.\nError Message '%s'\n", "first\nsecond"); },
         "PREFIX Creating failed.\nPREFIX Error Message 'first\nsecond'\n"},
        {"note block", [] { log_block("   NOTE: one\n    two\n"); }, "PREFIX\n   NOTE: one\n    two\n"},
        {"bare", [] { log_bare("parse_port_forward: unparsed %s\n", "x"); }, "parse_port_forward: unparsed x\n"},
        // A percent sign in a value is text, not a format.
        {"percent in a value", [] { log_lines("a %s\n", "%d%s"); }, "PREFIX a %d%s\n"},
    };
    for (const Case& c : cases) {
        fake_vbox::StderrCapture capture(slot.file("log.txt"));
        c.write();
        EXPECT_EQ(c.expected, fake_vbox::mask_prefixes(capture.finish())) << c.shape;
    }
}

TEST(GuestrunLogTest, LongMessagesAreWrittenWhole) {
    fake_vbox::SlotDir slot;
    // A tool's output in a failure message may be far longer than a line.
    std::string output(20000, 'x');
    fake_vbox::StderrCapture capture(slot.file("log.txt"));
    log_msg("Output:\n%s\n", output.c_str());
    EXPECT_EQ("PREFIX Output:\n" + output + "\n", fake_vbox::mask_prefixes(capture.finish()));
}

}  // namespace
