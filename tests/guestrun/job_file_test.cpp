// Reading the job description "vbox_job.xml" into the VM record.

#include "guestrun/job_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "guestrun/vbox_vm.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"
#include "tests/guestrun/reference_doc.h"

using fake_vbox::mask_prefixes;
using fake_vbox::read_text;
using fake_vbox::SlotDir;
using fake_vbox::StderrCapture;
using fake_vbox::write_text;

using Lines = std::vector<std::string>;

namespace {

// Tests how a job description becomes a VM record, by the two ways of reading it. parse() goes
// through parse_job_file() as a run does, fills a record and keeps what was logged; check() goes
// through read_job_file() with a report, returns the problems with their lines and expects an
// empty log. Both write vbox_job.xml into the slot first. The records stay filled between calls in
// one test, so values carry over and lists grow unless the test resets them or uses a fresh
// record. The end of the file compares the reader's element tables with the reference document.
class JobFileTest : public ::testing::Test {
protected:
    // Writes the job description, parses it into vm_ and keeps the log.
    int parse(const std::string& text) { return parse(text, vm_); }
    // Reads into the record it is given without resetting it, which the tests use to see that a
    // refused value leaves the old one in place. The status is returned and not asserted, so tests
    // of broken files can use it too.
    int parse(const std::string& text, VBOX_VM& vm) {
        write_text(slot_.file("vbox_job.xml"), text);
        StderrCapture capture(slot_.file("log.txt"));
        int rc = parse_job_file(vm);
        // Ends the capture and replaces the changing start of a log line with PREFIX, so that the
        // expected texts can be compared whole.
        log_ = mask_prefixes(capture.finish());
        return rc;
    }
    // The same file read the check's way: its problems as "line: text",
    // and the log, which must stay empty.
    std::vector<std::string> check(const std::string& text, int expected_rc = 0) {
        write_text(slot_.file("vbox_job.xml"), text);
        JOB_FILE_REPORT report;
        StderrCapture capture(slot_.file("log.txt"));
        // A wrong status is recorded but does not stop the helper, so the caller still gets the
        // list of problems to compare.
        EXPECT_EQ(expected_rc, read_job_file("vbox_job.xml", checked_, &report)) << text;
        // The report takes the place of the log: a problem that reaches both would fail here,
        // whatever the test itself looks at.
        EXPECT_EQ("", capture.finish()) << text;
        std::vector<std::string> out;
        for (const JOB_FILE_PROBLEM& p : report.problems) out.push_back(std::to_string(p.line) + ": " + p.text);
        return out;
    }
    SlotDir slot_;
    // Kept apart from vm_ so that a test can read the same text both ways and compare the two
    // records.
    VBOX_VM checked_;
    VBOX_VM vm_;
    // Holds the log of the latest parse() alone, so it must be compared before the next call.
    std::string log_;
};

TEST_F(JobFileTest, EmptyJobKeepsEveryDefault) {
    // The root holds nothing but a line break, which must not be logged as unexpected text either.
    ASSERT_EQ(0, parse("<vbox_job>\n</vbox_job>\n"));
    EXPECT_EQ("ide", vm_.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", vm_.vm_disk_controller_model);
    EXPECT_EQ(600, vm_.minimum_checkpoint_interval);
    EXPECT_EQ(0, vm_.job_duration);
    EXPECT_TRUE(vm_.os_name.empty());
    EXPECT_TRUE(vm_.memory_size_mb.empty());
    EXPECT_TRUE(vm_.fraction_done_filename.empty());
    EXPECT_TRUE(vm_.completion_trigger_file.empty());
    // The flags are joined in one expectation, so a failure says that some flag is on but not
    // which one.
    EXPECT_FALSE(vm_.enable_network || vm_.enable_shared_directory || vm_.enable_floppyio || vm_.enable_cache_disk ||
                 vm_.enable_isocontextualization || vm_.enable_remotedesktop || vm_.enable_cern_dataformat);
    EXPECT_EQ(0, vm_.pf_guest_port);
    EXPECT_EQ(0, vm_.pf_host_port);
    EXPECT_TRUE(vm_.port_forwards.empty());
    EXPECT_TRUE(vm_.copy_to_shared.empty());
    EXPECT_TRUE(vm_.trickle_trigger_files.empty());
    EXPECT_EQ("", log_);
}

// The values differ from the defaults checked above, so a field that is never written would be
// noticed. An XML declaration before the root is accepted without a log line.
TEST_F(JobFileTest, EveryElementReachesItsField) {
    ASSERT_EQ(0, parse("<?xml version=\"1.0\"?>\n"
                       "<vbox_job>\n"
                       "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                       "  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>\n"
                       "  <os_name>Linux26</os_name>\n"
                       "  <memory_size_mb>0512</memory_size_mb>\n"
                       "  <job_duration>3600.5</job_duration>\n"
                       "  <minimum_checkpoint_interval>120</minimum_checkpoint_interval>\n"
                       "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
                       "  <enable_cern_dataformat/>\n"
                       "  <enable_network>1</enable_network>\n"
                       "  <enable_shared_directory/>\n"
                       "  <enable_floppyio/>\n"
                       "  <enable_cache_disk/>\n"
                       "  <enable_isocontextualization/>\n"
                       "  <enable_remotedesktop/>\n"
                       "  <pf_guest_port>0x50</pf_guest_port>\n"
                       "  <pf_host_port>8080</pf_host_port>\n"
                       "  <completion_trigger_file>done</completion_trigger_file>\n"
                       "</vbox_job>\n"));
    EXPECT_EQ("sata", vm_.vm_disk_controller_type);
    EXPECT_EQ("IntelAhci", vm_.vm_disk_controller_model);
    EXPECT_EQ("Linux26", vm_.os_name);
    // The memory size is a string in the record, so the leading zero survives.
    EXPECT_EQ("0512", vm_.memory_size_mb);  // passed on as written
    EXPECT_EQ(3600.5, vm_.job_duration);
    EXPECT_EQ(120, vm_.minimum_checkpoint_interval);
    EXPECT_EQ("shared/progress", vm_.fraction_done_filename);
    EXPECT_TRUE(vm_.enable_cern_dataformat);
    EXPECT_TRUE(vm_.enable_network);
    EXPECT_TRUE(vm_.enable_shared_directory);
    EXPECT_TRUE(vm_.enable_floppyio);
    EXPECT_TRUE(vm_.enable_cache_disk);
    EXPECT_TRUE(vm_.enable_isocontextualization);
    EXPECT_TRUE(vm_.enable_remotedesktop);
    // Port numbers may be hexadecimal: 0x50 is 5 * 16 = 80. The memory size, in contrast, refuses
    // that notation.
    EXPECT_EQ(80, vm_.pf_guest_port);
    EXPECT_EQ(8080, vm_.pf_host_port);
    EXPECT_EQ("done", vm_.completion_trigger_file);
    EXPECT_EQ("", log_);
}

TEST_F(JobFileTest, RepeatedElementsOverwriteValuesAndAppendToLists) {
    ASSERT_EQ(0, parse("<vbox_job>\n"
                       "<os_name>First</os_name><os_name>Second</os_name>\n"
                       "<copy_to_shared>a.txt</copy_to_shared><copy_to_shared>b.txt</copy_to_shared>\n"
                       "<trickle_trigger_file>t2</trickle_trigger_file>\n"
                       "<trickle_trigger_file>t1</trickle_trigger_file>\n"
                       "</vbox_job>\n"));
    // For a single value the last element in the file wins.
    EXPECT_EQ("Second", vm_.os_name);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), vm_.copy_to_shared);
    // t2 stays ahead of t1: lists keep the order of the file and are not sorted.
    EXPECT_EQ((std::vector<std::string>{"t2", "t1"}), vm_.trickle_trigger_files);
}

TEST_F(JobFileTest, NamesThatLeaveTheSlotAreLeftOut) {
    // The guest writes the shared directory and the project writes this
    // file: neither may name a file outside the slot.
    ASSERT_EQ(0, parse("<vbox_job>\n"
                       "<copy_to_shared>in.txt</copy_to_shared>\n"
                       "<copy_to_shared>../secret.txt</copy_to_shared>\n"
                       "<copy_to_shared>/etc/passwd</copy_to_shared>\n"
                       "<trickle_trigger_file>../init_data.xml</trickle_trigger_file>\n"
                       "<trickle_trigger_file>result</trickle_trigger_file>\n"
                       "<trickle_trigger_file>a/../b</trickle_trigger_file>\n"
                       "<trickle_trigger_file></trickle_trigger_file>\n"
                       "<trickle_trigger_file>out/ok</trickle_trigger_file>\n"
                       "<completion_trigger_file>done</completion_trigger_file>\n"
                       "<completion_trigger_file>../vbox_job.xml</completion_trigger_file>\n"
                       "<fraction_done_filename>/tmp/progress</fraction_done_filename>\n"
                       "</vbox_job>\n"));
    // A refused name is skipped without failing the parse, so the good entry before the refused
    // ones is still there.
    EXPECT_EQ((std::vector<std::string>{"in.txt"}), vm_.copy_to_shared);
    // A subfolder is allowed, as out/ok shows. a/../b is refused although it would end up inside
    // the slot, because the rule is about '..' as such, and an empty name is refused too.
    EXPECT_EQ((std::vector<std::string>{"result", "out/ok"}), vm_.trickle_trigger_files);
    EXPECT_EQ("done", vm_.completion_trigger_file);  // the earlier, good value stays
    EXPECT_EQ("", vm_.fraction_done_filename);
    // One line for each refused name, in file order and with the element's name, which is all that
    // tells a project why an entry is missing.
    EXPECT_EQ(
        "PREFIX parse_job_file(): refused copy_to_shared '../secret.txt': a file name must be relative and "
        "without '..'\n"
        "PREFIX parse_job_file(): refused copy_to_shared '/etc/passwd': a file name must be relative and "
        "without '..'\n"
        "PREFIX parse_job_file(): refused trickle_trigger_file '../init_data.xml': a file name must be relative "
        "and without '..'\n"
        "PREFIX parse_job_file(): refused trickle_trigger_file 'a/../b': a file name must be relative and "
        "without '..'\n"
        "PREFIX parse_job_file(): refused trickle_trigger_file '': a file name must be relative and without "
        "'..'\n"
        "PREFIX parse_job_file(): refused completion_trigger_file '../vbox_job.xml': a file name must be "
        "relative and without '..'\n"
        "PREFIX parse_job_file(): refused fraction_done_filename '/tmp/progress': a file name must be relative "
        "and without '..'\n",
        log_);
}

TEST_F(JobFileTest, TimesThatAreNoTimesAreRefusedAndTheValueKept) {
    // job_duration nan and minimum_checkpoint_interval inf once passed: that
    // run never checkpointed and never ended by time.
    struct Case {
        // Also selects the record field that is compared below. The not-a-number cases matter
        // because nan compares false with every bound, so a test for "too small or too large"
        // alone would let it through.
        const char* element;
        const char* value;
        // Both limits belong to the range: 0 and 1000000000 are taken, 1000000001 is not.
        bool taken;
    } cases[] = {
        {"job_duration", "nan", false},
        {"job_duration", "inf", false},
        {"job_duration", "-inf", false},
        {"job_duration", "-1", false},
        {"job_duration", "1e300", false},
        {"job_duration", "1000000001", false},
        {"job_duration", "0", true},
        {"job_duration", "1000000000", true},
        {"minimum_checkpoint_interval", "inf", false},
        {"minimum_checkpoint_interval", "NaN", false},
        {"minimum_checkpoint_interval", "-600", false},
        {"minimum_checkpoint_interval", "0", true},
        {"minimum_checkpoint_interval", "30.5", true},
    };
    // The check's wording names the value that stays in force, here the default of 600 seconds.
    EXPECT_EQ((Lines{"1: <minimum_checkpoint_interval> inf: a time is 0 to 1000000000 seconds; the run leaves it "
                     "out and keeps 600"}),
              check("<vbox_job><minimum_checkpoint_interval>inf</minimum_checkpoint_interval></vbox_job>"));
    for (const Case& c : cases) {
        const std::string e = c.element;
        const std::string job = "<vbox_job><" + e + ">" + c.value + "</" + e + "></vbox_job>";
        // A fresh record for each case, so that a refused value shows the default and not what an
        // earlier case left behind.
        VBOX_VM vm;
        ASSERT_EQ(0, parse(job, vm)) << job;
        double value = e == "job_duration" ? vm.job_duration : vm.minimum_checkpoint_interval;
        // The default is taken from an untouched record instead of being written here, so the test
        // keeps working when a default changes.
        double fresh = e == "job_duration" ? VBOX_VM().job_duration : VBOX_VM().minimum_checkpoint_interval;
        if (c.taken) {
            // Converts the text with strtod(), so that 30.5 is compared as the same double the
            // record should hold.
            EXPECT_EQ(strtod(c.value, nullptr), value) << job;
            EXPECT_EQ("", log_) << job;
            EXPECT_EQ(Lines{}, check(job)) << job;
        } else {
            EXPECT_EQ(fresh, value) << job;
            // Only the start of the log line is compared, up to the element's name; the full
            // wording is checked once after the loop.
            EXPECT_NE(std::string::npos, log_.find("PREFIX parse_job_file(): refused " + e + " ")) << job;
            // The check must agree with the run: a value one of them refuses is exactly one
            // problem for the other.
            EXPECT_EQ(1u, check(job).size()) << job;
        }
    }
    ASSERT_EQ(0, parse("<vbox_job><job_duration>3600</job_duration><job_duration>nan</job_duration></vbox_job>"));
    EXPECT_EQ(3600, vm_.job_duration);  // the earlier, good value stays
    EXPECT_EQ("PREFIX parse_job_file(): refused job_duration nan: a time is 0 to 1000000000 seconds; job_duration "
              "stays 3600\n",
              log_);
}

// The range 4 to 2097152 includes both ends. Only decimal digits count, so a sign, a fraction, an
// exponent, a hexadecimal prefix or a unit is refused, as is a number too long for 64 bits.
TEST_F(JobFileTest, MemoryIsAWholeNumberOfMegabytesInVirtualBoxsRange) {
    struct Case {
        const char* value;
        bool taken;
    } cases[] = {
        {"512", true},     {"4", true},      {"2097152", true}, {"0512", true},  {"", true},  // empty: VirtualBox's
        {"3", false},      {"0", false},     {"2097153", false}, {"-512", false}, {"512.5", false},
        {"1e3", false},    {"0x200", false}, {"512MB", false},  {"nan", false}, {"99999999999999999999", false},
    };
    for (const Case& c : cases) {
        const std::string job = std::string("<vbox_job><memory_size_mb>") + c.value + "</memory_size_mb></vbox_job>";
        // Starts with an empty memory size, which is what a refused value must leave.
        VBOX_VM vm;
        ASSERT_EQ(0, parse(job, vm)) << job;
        // An accepted value is compared as text, so 0512 has to arrive with its zero.
        EXPECT_EQ(c.taken ? c.value : "", vm.memory_size_mb) << job;
        // The log tells the two empty results apart: an empty element is taken silently, while a
        // refused value leaves a line.
        EXPECT_EQ(c.taken, log_.empty()) << job << ": " << log_;
        EXPECT_EQ(c.taken ? 0u : 1u, check(job).size()) << job;
    }
    // With a good value already read, the refused one must neither replace nor clear it, and the
    // log line names the value that is kept.
    ASSERT_EQ(0, parse("<vbox_job><memory_size_mb>2048</memory_size_mb><memory_size_mb>1</memory_size_mb></vbox_job>"));
    EXPECT_EQ("2048", vm_.memory_size_mb);
    EXPECT_EQ("PREFIX parse_job_file(): refused memory_size_mb '1': the memory is a whole number of MB from 4 to "
              "2097152; keeping 2048\n",
              log_);
}

TEST_F(JobFileTest, FileNamesWithControlCharactersAreLeftOut) {
    // A line break in a trigger name split the log line and went into the
    // trickle-up message unescaped.
    ASSERT_EQ(0, parse("<vbox_job>\n"
                       "<trickle_trigger_file>ok</trickle_trigger_file>\n"
                       "<trickle_trigger_file>bad\nname</trickle_trigger_file>\n"
                       "<trickle_trigger_file>tab\there</trickle_trigger_file>\n"
                       "<completion_trigger_file>done</completion_trigger_file>\n"
                       "<completion_trigger_file>esc\x1b[2J</completion_trigger_file>\n"
                       "<copy_to_shared>del\x7f</copy_to_shared>\n"
                       "<copy_to_shared>in.txt</copy_to_shared>\n"
                       "<fraction_done_filename>shared/p\rq</fraction_done_filename>\n"
                       "</vbox_job>\n"));
    // The names with a line break and a tab are dropped one by one; the good one before them is
    // unaffected.
    EXPECT_EQ((std::vector<std::string>{"ok"}), vm_.trickle_trigger_files);
    // The refused second element does not clear the value of the first.
    EXPECT_EQ("done", vm_.completion_trigger_file);
    EXPECT_EQ((std::vector<std::string>{"in.txt"}), vm_.copy_to_shared);
    EXPECT_EQ("", vm_.fraction_done_filename);
    // The control characters appear as visible escapes, such as \x0a for the line break, so each
    // refusal stays on one log line and no escape sequence reaches a terminal.
    EXPECT_EQ(
        "PREFIX parse_job_file(): refused trickle_trigger_file 'bad\\x0aname': a file name must not hold control "
        "characters\n"
        "PREFIX parse_job_file(): refused trickle_trigger_file 'tab\\x09here': a file name must not hold control "
        "characters\n"
        "PREFIX parse_job_file(): refused completion_trigger_file 'esc\\x1b[2J': a file name must not hold control "
        "characters\n"
        "PREFIX parse_job_file(): refused copy_to_shared 'del\\x7f': a file name must not hold control "
        "characters\n"
        "PREFIX parse_job_file(): refused fraction_done_filename 'shared/p\\x0dq': a file name must not hold "
        "control characters\n",
        log_);
    // The check escapes the name in the same way and gives the line where the element starts,
    // although the name itself runs on to the next line.
    EXPECT_EQ((Lines{"1: <trickle_trigger_file> 'bad\\x0aname': a file name must not hold control characters; "
                     "the run leaves it out"}),
              check("<vbox_job><trickle_trigger_file>bad\nname</trickle_trigger_file></vbox_job>"));
}

TEST_F(JobFileTest, FlagValues) {
    struct Case {
        const char* element;
        bool expected;
    } cases[] = {
        {"<enable_network>0</enable_network>", false},
        {"<enable_network>1</enable_network>", true},
        {"<enable_network>2</enable_network>", true},
        {"<enable_network/>", true},
    };
    for (const Case& c : cases) {
        // Set to the opposite first: parse() does not reset the record, so the expected value can
        // only come from the element. Without this, the case expecting false would pass even if
        // the element were ignored.
        vm_.enable_network = !c.expected;
        ASSERT_EQ(0, parse(std::string("<vbox_job>") + c.element + "</vbox_job>")) << c.element;
        EXPECT_EQ(c.expected, vm_.enable_network) << c.element;
    }
}

TEST_F(JobFileTest, PortForwardRangeExpandsOnLoopback) {
    // A range counts both ports up together: 5000 to 22, 5001 to 23 and 5002 to 24.
    ASSERT_EQ(0, parse("<vbox_job><port_forward>\n"
                       "  <host_port>5000</host_port><guest_port>22</guest_port><nports>3</nports>\n"
                       "</port_forward></vbox_job>"));
    // Must be fatal, because the loop below indexes three entries.
    ASSERT_EQ(3u, vm_.port_forwards.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(5000 + i, vm_.port_forwards[i].host_port);
        EXPECT_EQ(22 + i, vm_.port_forwards[i].guest_port);
        // <is_remote> was not given, so a rule is local unless the file asks otherwise.
        EXPECT_FALSE(vm_.port_forwards[i].is_remote);
    }
}

TEST_F(JobFileTest, PortForwardsKeepFileOrderAndRemoteFlag) {
    // The children come in different orders and <is_remote> appears as an empty element, as 0 and
    // not at all, so neither order nor form may matter.
    ASSERT_EQ(0, parse("<vbox_job>"
                       "<port_forward><is_remote/><host_port>81</host_port><guest_port>80</guest_port></port_forward>"
                       "<port_forward><host_port>2222</host_port><guest_port>22</guest_port><nports>0</nports>"
                       "</port_forward>"
                       "<port_forward><guest_port>443</guest_port><host_port>8443</host_port>"
                       "<is_remote>0</is_remote></port_forward>"
                       "</vbox_job>"));
    // The first and third forwards remain, in file order; entry 1 is therefore the one for port
    // 8443.
    ASSERT_EQ(2u, vm_.port_forwards.size());  // nports 0 adds nothing
    EXPECT_EQ(81, vm_.port_forwards[0].host_port);
    EXPECT_TRUE(vm_.port_forwards[0].is_remote);
    EXPECT_EQ(8443, vm_.port_forwards[1].host_port);
    EXPECT_EQ(443, vm_.port_forwards[1].guest_port);
    EXPECT_FALSE(vm_.port_forwards[1].is_remote);
}

TEST_F(JobFileTest, PortForwardWithoutAPortIsDroppedAndTheRestRead) {
    ASSERT_EQ(0, parse("<vbox_job>"
                       "<port_forward><guest_port>22</guest_port></port_forward>"
                       "<port_forward><host_port>22</host_port></port_forward>"
                       "<os_name>Linux26</os_name>"
                       "</vbox_job>"));
    // Neither half-given forward leaves a rule, and neither stops the reading: the element after
    // them is still taken.
    EXPECT_TRUE(vm_.port_forwards.empty());
    EXPECT_EQ("Linux26", vm_.os_name);
    // These lines come without the usual log prefix. They follow the file: the first forward lacks
    // its host port, the second its guest port.
    EXPECT_EQ(
        "parse_port_forward: unspecified host port\n"
        "parse_port_forward: unspecified guest port\n",
        log_);
}

TEST_F(JobFileTest, PortForwardUnknownChildIsLogged) {
    ASSERT_EQ(0, parse("<vbox_job><port_forward><host_port>80</host_port><guest_port>80</guest_port>"
                       "<protocol>udp</protocol></port_forward></vbox_job>"));
    // An unknown child is skipped and the forward is kept, since both of its ports are valid.
    EXPECT_EQ(1u, vm_.port_forwards.size());
    // The start tag, the text and the closing tag are three items to the reader, so one unknown
    // child gives three lines.
    EXPECT_EQ(
        "parse_port_forward: unparsed protocol\n"
        "parse_port_forward: unparsed udp\n"
        "parse_port_forward: unparsed /protocol\n",
        log_);
}

TEST_F(JobFileTest, PortRangeStopsAtTheLastTcpPort) {
    ASSERT_EQ(0, parse("<vbox_job><port_forward><host_port>65534</host_port><guest_port>1</guest_port>"
                       "<nports>1000000000</nports></port_forward></vbox_job>"));
    // Only 65534 and 65535 fit below the limit, so a count of a thousand million ends after two
    // rules.
    ASSERT_EQ(2u, vm_.port_forwards.size());
    EXPECT_EQ(65535, vm_.port_forwards[1].host_port);
}

TEST_F(JobFileTest, UnknownElementLogsEachOfItsItems) {
    // The known element after the unknown one shows that reading picks up again behind its closing
    // tag.
    ASSERT_EQ(0, parse("<vbox_job>\n<foo>1</foo>\n<os_name>Linux26</os_name>\n</vbox_job>\n"));
    EXPECT_EQ(
        "PREFIX parse_job_file(): unexpected tag foo\n"
        "PREFIX parse_job_file(): unexpected text 1\n"
        "PREFIX parse_job_file(): unexpected tag /foo\n",
        log_);
    EXPECT_EQ("Linux26", vm_.os_name);
}

TEST_F(JobFileTest, ValueOfTheWrongKindIsLoggedAsUnexpected) {
    // The element is found by name but its value is refused: the run logs
    // it as any tag it does not take, and the field keeps its value.
    struct Case {
        const char* element;
        // The start and closing tags are logged but the refused text between them is not; an empty
        // element is a single tag and gives a single line. The port of eleven digits does not fit
        // a 32-bit int, so it counts as a value of the wrong kind and not as a port out of range.
        const char* log;
    } cases[] = {
        {"<job_duration>one hour</job_duration>",
         "PREFIX parse_job_file(): unexpected tag job_duration\n"
         "PREFIX parse_job_file(): unexpected tag /job_duration\n"},
        {"<enable_network>true</enable_network>",
         "PREFIX parse_job_file(): unexpected tag enable_network\n"
         "PREFIX parse_job_file(): unexpected tag /enable_network\n"},
        {"<job_duration/>", "PREFIX parse_job_file(): unexpected tag job_duration/\n"},
        {"<pf_guest_port>99999999999</pf_guest_port>",
         "PREFIX parse_job_file(): unexpected tag pf_guest_port\n"
         "PREFIX parse_job_file(): unexpected tag /pf_guest_port\n"},
        {"<port_forward/>", "PREFIX parse_job_file(): unexpected tag port_forward/\n"},
    };
    for (const Case& c : cases) {
        // The record is shared by all cases, so the field is put back to a known value before each
        // one.
        vm_.job_duration = 0;
        ASSERT_EQ(0, parse(std::string("<vbox_job>") + c.element + "<os_name>after</os_name></vbox_job>")) << c.element;
        EXPECT_EQ(c.log, log_) << c.element;
        EXPECT_EQ(0, vm_.job_duration) << c.element;
        EXPECT_FALSE(vm_.enable_network) << c.element;
        EXPECT_EQ(0, vm_.pf_guest_port) << c.element;
        EXPECT_TRUE(vm_.port_forwards.empty()) << c.element;
        EXPECT_EQ("after", vm_.os_name) << c.element;
    }
}

TEST_F(JobFileTest, PortNumbersOutsideTheTcpRangeAreRefused) {
    struct Case {
        const char* elements;
        // The values expected after the parse. A refused port leaves what was there: 0 in a
        // cleared record, or 80 where a good element came first.
        int pf_guest, pf_host;
        // The number of rules the case leaves behind; a forward with one bad port leaves none,
        // even when its range is huge.
        size_t forwards;
        // Zero is accepted without a line for the two single ports, although the refusal text
        // names 1 as the lowest port.
        const char* log;
    } cases[] = {
        {"<pf_guest_port>65535</pf_guest_port><pf_host_port>1</pf_host_port>", 65535, 1, 0, ""},
        {"<pf_guest_port>0</pf_guest_port><pf_host_port>0</pf_host_port>", 0, 0, 0, ""},  // none; any
        {"<pf_guest_port>65536</pf_guest_port>", 0, 0, 0,
         "PREFIX parse_job_file(): refused pf_guest_port 65536: a port number is 1 to 65535\n"},
        {"<pf_host_port>-1</pf_host_port>", 0, 0, 0,
         "PREFIX parse_job_file(): refused pf_host_port -1: a port number is 1 to 65535\n"},
        {"<pf_guest_port>80</pf_guest_port><pf_guest_port>-80</pf_guest_port>", 80, 0, 0,
         "PREFIX parse_job_file(): refused pf_guest_port -80: a port number is 1 to 65535\n"},
        // The range of the hostile file that once exhausted memory.
        {"<port_forward><host_port>-2147483647</host_port><guest_port>1</guest_port>"
         "<nports>2147483647</nports></port_forward>",
         0, 0, 0, "parse_port_forward: refused host_port -2147483647: a port number is 1 to 65535\n"},
        {"<port_forward><host_port>8080</host_port><guest_port>70000</guest_port></port_forward>", 0, 0, 0,
         "parse_port_forward: refused guest_port 70000: a port number is 1 to 65535\n"},
        {"<port_forward><host_port>65535</host_port><guest_port>65535</guest_port></port_forward>", 0, 0, 1, ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, parse(std::string("<vbox_job>") + c.elements + "</vbox_job>")) << c.elements;
        EXPECT_EQ(c.pf_guest, vm_.pf_guest_port) << c.elements;
        EXPECT_EQ(c.pf_host, vm_.pf_host_port) << c.elements;
        EXPECT_EQ(c.forwards, vm_.port_forwards.size()) << c.elements;
        EXPECT_EQ(c.log, log_) << c.elements;
        // Ports and rules would otherwise carry over: a refused port would show the previous
        // case's value and the rules would add up.
        vm_.pf_guest_port = vm_.pf_host_port = 0;
        vm_.port_forwards.clear();
    }
}

TEST_F(JobFileTest, ForwardingRulesStopAtTheBound) {
    // Thousands of rules would each cost a VBoxManage call before the VM
    // starts: the first MAX_PORT_FORWARDS are kept, the rest refused with
    // one line, whether they come as elements or as a range.
    std::string many = "<vbox_job>\n";
    // 20000 is simply more than the bound, and the test holds only while MAX_PORT_FORWARDS stays
    // below it.
    for (int i = 0; i < 20000; i++) {
        // Host ports run from 2000 to 21999 and guest ports from 1 to 20000, all valid, so a rule
        // can be refused for no other reason than the bound.
        many += "<port_forward><host_port>" + std::to_string(2000 + i % 60000) + "</host_port><guest_port>" +
                std::to_string(1 + i % 60000) + "</guest_port></port_forward>\n";
    }
    many += "<os_name>Linux26</os_name></vbox_job>\n";
    // Built from the constant, so a changed bound needs no new text here.
    const std::string refusal = "PREFIX parse_job_file(): more than " + std::to_string(MAX_PORT_FORWARDS) +
                                " port forwarding rules; the first " + std::to_string(MAX_PORT_FORWARDS) +
                                " are kept, the rest refused\n";
    ASSERT_EQ(0, parse(many));
    ASSERT_EQ(MAX_PORT_FORWARDS, vm_.port_forwards.size());
    EXPECT_EQ(2000, vm_.port_forwards.front().host_port);
    // Rule i has guest port i + 1, so the last one kept, at index MAX_PORT_FORWARDS - 1, has a
    // guest port equal to the bound. This shows that the first rules are kept and not the last.
    EXPECT_EQ(static_cast<int>(MAX_PORT_FORWARDS), vm_.port_forwards.back().guest_port);
    EXPECT_EQ("Linux26", vm_.os_name);  // the rest of the file still counts
    // Comparing the whole log proves that the refusal appears once and not for each refused rule.
    EXPECT_EQ(refusal, log_);

    // The list is full from the first part; without clearing it the range would be refused from
    // its first port.
    vm_.port_forwards.clear();
    // The range reaches the bound by itself, and the separate forward after it is refused as well,
    // without a second line in the log.
    ASSERT_EQ(0, parse("<vbox_job><port_forward><host_port>1</host_port><guest_port>1</guest_port>"
                       "<nports>70000</nports></port_forward>"
                       "<port_forward><host_port>9000</host_port><guest_port>90</guest_port></port_forward>"
                       "</vbox_job>"));
    ASSERT_EQ(MAX_PORT_FORWARDS, vm_.port_forwards.size());
    // The range starts at host port 1, so its n-th rule has host port n and the last kept one
    // equals the bound.
    EXPECT_EQ(static_cast<int>(MAX_PORT_FORWARDS), vm_.port_forwards.back().host_port);
    EXPECT_EQ(refusal, log_);
}

TEST_F(JobFileTest, CheckReportsEachProblemOnItsLineAndLogsNothing) {
    // One document with a fault of each kind. The numbers at the right are the file's line
    // numbers, which the expected problems below refer to, so a line added here moves all that
    // follow.
    const std::string job =
        "<?xml version=\"1.0\"?>\n"                                        // 1
        "<vbox_job>\n"                                                     // 2
        "  <os_name>Linux26</os_name>\n"                                   // 3
        "  <job_duraton>3600</job_duraton>\n"                              // 4
        "  <job_duration>one hour</job_duration>\n"                        // 5
        "  <enable_network>true</enable_network>\n"                        // 6
        "  <outer><inner>1</inner> text </outer>\n"                        // 7
        "  <copy_to_shared>../secret</copy_to_shared>\n"                   // 8
        "  <pf_host_port>\n    70000\n  </pf_host_port>\n"                 // 9-11
        "  <port_forward>\n"                                               // 12
        "    <host_port>0x10000</host_port><guest_port>22</guest_port>\n"  // 13
        "  </port_forward>\n"                                              // 14
        "  <port_forward><guest_port>22</guest_port>\n"                    // 15
        "    <protocol>udp</protocol> loose\n"                             // 16
        "  </port_forward>\n"                                              // 17
        "  stray text\n"                                                   // 18
        "  </enable_floppyio>\n"                                           // 19
        "  <port_forward><host_port>65530</host_port><guest_port>80</guest_port>"
        "<nports>10</nports></port_forward>\n"  // 20
        "</vbox_job>\n"                         // 21
        "<os_name>late</os_name>\n";            // 22
    EXPECT_EQ((Lines{
                  "4: unknown element <job_duraton>; the run ignores it",
                  "5: <job_duration> does not hold a number, such as 3600 or 0.5; the run ignores the element",
                  "6: <enable_network> does not hold a flag: the empty element, or a number (0 is false); the run "
                  "ignores the element",
                  "7: unknown element <outer>; the run ignores it",
                  "7: unknown element <inner>; the run ignores it",
                  "8: <copy_to_shared> '../secret': a file name must be relative and without '..'; the run leaves "
                  "it out",
                  "9: <pf_host_port> 70000: a port number is 1 to 65535; the run leaves it out",
                  "13: <port_forward>: <host_port> 65536: a port number is 1 to 65535; the run drops this forward",
                  "16: unknown element <protocol> inside <port_forward>; the run ignores it",
                  "16: text 'loose' inside <port_forward>; the run ignores it",
                  "15: <port_forward> without a host_port; the run drops it",
                  "18: text 'stray text' outside any element; the run ignores it",
                  "19: closing tag </enable_floppyio> without its start; the run ignores it",
                  "20: <port_forward> range runs past port 65535; the run keeps its first 6 rules",
                  "22: <os_name> after </vbox_job>; the run never reads it",
              }),
              check(job));
    // The values are those the run reads.
    ASSERT_EQ(0, parse(job));
    EXPECT_EQ(vm_.os_name, checked_.os_name);
    EXPECT_EQ(vm_.job_duration, checked_.job_duration);
    EXPECT_EQ(vm_.copy_to_shared, checked_.copy_to_shared);
    EXPECT_EQ(vm_.pf_host_port, checked_.pf_host_port);
    ASSERT_EQ(6u, checked_.port_forwards.size());
    EXPECT_EQ(vm_.port_forwards.size(), checked_.port_forwards.size());
}

TEST_F(JobFileTest, AFifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    // Declared outside the block because the FIFO and the capture last only as long as the block,
    // while the results are compared after both are gone.
    double took = 0;
    int rc = 0;
    std::vector<std::string> problems;
    {
        // An ordinary open of a FIFO for reading waits until something opens it for writing. The
        // readers must notice the kind of file instead of waiting.
        fake_vbox::FifoInPlace fifo(slot_.file("vbox_job.xml"));
        StderrCapture capture(slot_.file("log.txt"));
        double start = dtime_monotonic();
        // Calls the reader directly, because parse() would first try to write its text to the path
        // where the FIFO is.
        rc = parse_job_file(vm_);
        JOB_FILE_REPORT report;
        read_job_file("vbox_job.xml", checked_, &report);
        // The time covers both ways of reading, so neither of them may wait.
        took = dtime_monotonic() - start;
        log_ = mask_prefixes(capture.finish());
        for (const JOB_FILE_PROBLEM& p : report.problems) problems.push_back(p.text);
    }
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(ERR_FOPEN, rc);
    // Only the run's reading logs a line; the one with a report puts its finding in the report.
    EXPECT_EQ("PREFIX can't open job file vbox_job.xml\n", log_);
    EXPECT_EQ((Lines{"cannot be opened (not a regular file); the run stops with ERR_FOPEN (exit status 148)"}),
              problems);
}

// A status other than 0 still comes with exactly one problem, which names the error the run would
// stop with.
TEST_F(JobFileTest, CheckOfFilesTheRunCannotRead) {
    struct Case {
        const char* text;
        int rc;
        const char* problem;
    } cases[] = {
        {"<job><os_name>x</os_name></job>", ERR_XML_PARSE,
         "0: not a <vbox_job> document; the run stops with ERR_XML_PARSE (exit status 144)"},
        {"", ERR_XML_PARSE, "0: not a <vbox_job> document; the run stops with ERR_XML_PARSE (exit status 144)"},
        {"<vbox_job>\n<os_name>x</os_name>\n\n", ERR_XML_PARSE,
         "2: the file ends before </vbox_job>; the run stops with ERR_XML_PARSE (exit status 144)"},
        {"<vbox_job>\n<port_forward>\n<host_port>80</host_port>\n", ERR_XML_PARSE,
         "3: the file ends before </vbox_job>; the run stops with ERR_XML_PARSE (exit status 144)"},
    };
    for (const Case& c : cases) EXPECT_EQ((Lines{c.problem}), check(c.text, c.rc)) << c.text;

    // A NUL byte ends the reading as the end of the file would, but the file
    // does not look ended.
    write_text(slot_.file("vbox_job.xml"),
               std::string("<vbox_job>\n<os_name>x</os_name>\n") + '\0' + "\n</vbox_job>\n");
    // The NUL was added to a std::string as a single character, because a string literal converted
    // from a plain pointer would end there and the rest would never reach the file.
    JOB_FILE_REPORT report;
    EXPECT_EQ(ERR_XML_PARSE, read_job_file("vbox_job.xml", checked_, &report));
    ASSERT_EQ(1u, report.problems.size());
    // Only part of the text is compared: what matters is that the NUL is named as the cause, since
    // the closing tag can be seen in the file.
    EXPECT_NE(std::string::npos, report.problems[0].text.find("a NUL byte")) << report.problems[0].text;

    // A report of its own, so that the count of one below belongs to the missing file alone.
    JOB_FILE_REPORT missing;
    StderrCapture capture(slot_.file("log.txt"));
    EXPECT_EQ(ERR_FOPEN, read_job_file("no_such.xml", checked_, &missing));
    // Even a file that cannot be opened is left to the report and not logged.
    EXPECT_EQ("", capture.finish());
    ASSERT_EQ(1u, missing.problems.size());
    // Nothing was read, so there is no line to name.
    EXPECT_EQ(0, missing.problems[0].line);
    EXPECT_EQ("cannot be opened (No such file or directory); the run stops with ERR_FOPEN (exit status 148)",
              missing.problems[0].text);
}

TEST_F(JobFileTest, BrokenDocuments) {
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"wrong root", "<job><os_name>x</os_name></job>"},
        {"no closing tag", "<vbox_job><os_name>x</os_name>\n"},
        {"port forward cut short", "<vbox_job><port_forward><host_port>80</host_port>"},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        // The run's way of reading returns the same status for a wrong root, a missing end, a
        // forward cut short and an empty file.
        EXPECT_EQ(ERR_XML_PARSE, parse(c.text)) << c.name;
    }
}

TEST_F(JobFileTest, MissingFileIsReportedWithItsPath) {
    StderrCapture capture(slot_.file("log.txt"));
    // No job file has been written in this test, and parse() would create one, so the reader is
    // called directly.
    EXPECT_EQ(ERR_FOPEN, parse_job_file(vm_));
    EXPECT_EQ("PREFIX can't open job file vbox_job.xml\n", mask_prefixes(capture.finish()));
}

TEST_F(JobFileTest, SoftLinkFileIsFollowed) {
    write_text(slot_.file("real_job.xml"), "<vbox_job><os_name>Linked</os_name></vbox_job>");
    // The file holds a <soft_link> element instead of a job; the reader must open the file it
    // names and take the job from there.
    write_text(slot_.file("vbox_job.xml"), "<soft_link>" + slot_.file("real_job.xml") + "</soft_link>\n");
    EXPECT_EQ(0, parse_job_file(vm_));
    EXPECT_EQ("Linked", vm_.os_name);
}

// The default of an element as the reference writes it, from a record
// that no job file has touched.
template <typename RECORD>
std::string default_text(const JOB_ELEMENT<RECORD>& e, const RECORD& fresh) {
    // Comes before the kinds, because a repeatable element collects a list and has no single
    // default value to print.
    if (e.repeats()) return "none";
    // Each kind's member, tested: a table row whose member does not match
    // its kind shows as "?".
    if (e.text) return (fresh.*e.text).empty() ? "empty" : "`" + fresh.*e.text + "`";
    if (e.number) {
        char buf[64];
        // %g drops trailing zeros, so the default of 600 seconds is written as 600, as the table
        // has it.
        snprintf(buf, sizeof(buf), "%g", fresh.*e.number);
        return buf;
    }
    if (e.integer) return std::to_string(fresh.*e.integer);
    if (e.flag) return fresh.*e.flag ? "on" : "off";
    return "?";
}

// Every element the reader knows has its row in the reference's table, with
// its kind, whether it repeats, and its default; and the table lists no
// element the reader does not know.
template <typename RECORD, size_t N>
void expect_table_lists(const JOB_ELEMENT<RECORD> (&elements)[N], const std::string& heading) {
    // Rows are found by element name, so their order in the document does not matter.
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::vector<std::string>& cells : reference_doc::table_under(heading)) {
        std::vector<std::string> names = reference_doc::quoted_in(cells.empty() ? "" : cells[0]);
        // The assertions in this function end the function only, not the test that calls it, so a
        // malformed row in one table does not keep the other from being compared.
        ASSERT_EQ(1u, names.size()) << heading << ": a row names one element";
        // Four columns are expected; of these the first holds the name, the second the kind and
        // the third the default.
        ASSERT_EQ(4u, cells.size()) << names[0];
        rows[names[0]] = cells;
    }
    static const RECORD fresh;  // no job file has touched it
    for (const JOB_ELEMENT<RECORD>& e : elements) {
        auto row = rows.find(e.name);
        if (row == rows.end()) {
            ADD_FAILURE() << e.name << " is not in " << heading << " of " << reference_doc::PATH;
            // Goes on with the next element, so one run lists every row that is missing.
            continue;
        }
        const std::string& type = row->second[1];
        // The cell must begin with the kind's name; more words may follow it, such as the mark for
        // repeatable elements.
        EXPECT_EQ(0u, type.find(job_value_name(e.kind))) << e.name << ": " << type;
        // Compared in both directions: a single-valued element marked as repeatable fails just as
        // a list without the mark does.
        EXPECT_EQ(e.repeats(), type.find("repeatable") != std::string::npos) << e.name << ": " << type;
        EXPECT_EQ(default_text(e, fresh), row->second[2]) << e.name;
        // Removing the matched row leaves only rows without an element for the loop below. It has
        // to be the last use of the row, because type refers to a cell inside it.
        rows.erase(row);
    }
    // Whatever is left was matched by no element of the reader, such as one that was renamed or
    // removed in the code but not in the document.
    for (const auto& row : rows)
        ADD_FAILURE() << heading << " lists " << row.first << ", which the reader does not know";
}

TEST(JobFileReference, ListsEveryElementTheReaderKnows) {
    // Both tables go through the same comparison; the heading has to match the document's text,
    // since it is how the table is found.
    expect_table_lists(JOB_ELEMENTS, "### The elements of `<vbox_job>`");
    expect_table_lists(PORT_FORWARD_ELEMENTS, "### The elements of `<port_forward>`");
    EXPECT_NE(std::string::npos,
              reference_doc::text().find("at most " + std::to_string(MAX_PORT_FORWARDS) + " forwarding rules"));
}

}  // namespace
