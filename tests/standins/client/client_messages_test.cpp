// What the client reads from the application's messages and writes for it,
// the events file's JSON, and the status line a person reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "lib/parse.h"
#include "standins/client/client_messages.h"
#include "standins/client/display.h"
#include "standins/client/event_log.h"

namespace {

// Checks the text that passes between client, application and person, mostly by round trip. Sample
// status messages go through the parser into a report, while heartbeat and upload texts are built
// by the client's functions and read back with the tag helpers of lib/parse.h. Event lines are
// written to a temporary file and compared as text, and a status view is formatted at several
// widths. The tests share no state, so they can run in any order.
TEST(ClientMessages, StatusReportNumbersAreRead) {
    APP_STATUS_REPORT r;
    ASSERT_TRUE(
        parse_app_status("<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                         "<fraction_done>4.000000e-01</fraction_done>\n"
                         "<other_pid>4242</other_pid>\n"
                         "<bytes_sent>1024.000000</bytes_sent>\n"
                         "<bytes_received>2048.000000</bytes_received>\n",
                         r));
    EXPECT_DOUBLE_EQ(r.current_cpu_time, 12.5);
    EXPECT_DOUBLE_EQ(r.checkpoint_cpu_time, 10);
    EXPECT_DOUBLE_EQ(r.fraction_done, 0.4);
    EXPECT_EQ(r.other_pid, 4242);
    EXPECT_DOUBLE_EQ(r.bytes_sent, 1024);
    EXPECT_DOUBLE_EQ(r.bytes_received, 2048);
    EXPECT_FALSE(r.want_network);
}

TEST(ClientMessages, MissingOrBrokenItemsAreMarkedAbsent) {
    struct CASE {
        const char* msg;
        bool any;
        bool has_fraction;
        bool has_pid;
        bool want_network;
    };
    // An item that is there but unusable counts as missing: nan, an empty element and the pid -5
    // leave their flags false. Each stands alone in its message, so the return value is false as
    // well. A want_network of 0 does not make a message count as holding something either.
    const CASE cases[] = {
        {"<current_cpu_time>1</current_cpu_time>\n", true, false, false, false},
        {"<fraction_done>nan</fraction_done>", false, false, false, false},
        {"<fraction_done></fraction_done>", false, false, false, false},
        {"<other_pid>-5</other_pid>", false, false, false, false},
        {"<want_network>1</want_network>\n<fraction_done>0.5</fraction_done>", true, true, false, true},
        {"<want_network>0</want_network>", false, false, false, false},
        {"hello", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const CASE& c : cases) {
        // A new report for each case, so a flag set by the case before cannot hide one the parser
        // fails to set.
        APP_STATUS_REPORT r;
        EXPECT_EQ(parse_app_status(c.msg, r), c.any) << c.msg;
        EXPECT_EQ(r.has_fraction_done, c.has_fraction) << c.msg;
        EXPECT_EQ(r.has_other_pid, c.has_pid) << c.msg;
        EXPECT_EQ(r.want_network, c.want_network) << c.msg;
    }
}

// The application reads heartbeats with the tag-line helpers and strtod
// right after "<wss>"; the client's text must satisfy both.
TEST(ClientMessages, HeartbeatReadsBackAsTheApplicationReadsIt) {
    for (bool net_off : {false, true}) {
        std::string msg = heartbeat_message(1048576, 2097152, net_off);
        EXPECT_NE(msg.find("<heartbeat/>"), std::string::npos);
        EXPECT_LT(msg.size(), 1022u);
        double wss = 0, max_wss = 0;
        EXPECT_TRUE(element_number(msg.c_str(), "wss", wss));
        EXPECT_TRUE(element_number(msg.c_str(), "max_wss", max_wss));
        EXPECT_DOUBLE_EQ(wss, 1048576);
        EXPECT_DOUBLE_EQ(max_wss, 2097152);
        bool suspended = false;
        // The return value tells whether the request was found, so it has to equal net_off; the
        // parsed value is checked only when the element should be there.
        EXPECT_EQ(parse_bool(msg.c_str(), "suspend_network", suspended), net_off);
        if (net_off) {
            EXPECT_TRUE(suspended);
        }
    }
}

TEST(ClientMessages, UploadStatusLineHoldsTheCode) {
    double status = 0;
    std::string text = upload_status_text(-163);
    EXPECT_TRUE(element_number(text.c_str(), "status", status));
    EXPECT_EQ(status, -163);
    EXPECT_EQ(text.back(), '\n');
}

TEST(EventLog, JsonEscapingKeepsEveryByteReadable) {
    struct CASE {
        std::string in;
        std::string out;
    };
    const CASE cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\\b", "a\\\\b"},
        {"<heartbeat/>\n", "<heartbeat/>\\n"},
        {"tab\there\r", "tab\\there\\r"},
        {std::string("bell\x07", 5), "bell\\u0007"},
        {"caf\xe9", "caf\\u00e9"},
        {"\x7f", "\\u007f"},
    };
    for (const CASE& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(EventLog, LinesStartWithTimeAndEventAndKeepFieldOrder) {
    // mkstemp replaces the X's in place, so the path has to be a writable array and not a pointer
    // to a literal.
    char path[] = "/tmp/quern_event_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The log lives only in this inner block, so it is destroyed before the file is read back
        // below.
        EVENT_LOG log;
        ASSERT_EQ(log.open(path), 0);
        JSON_LINE values("");
        // JSON has no form for NaN, so the field is expected as null. The finished object is then
        // nested with add_raw, which must not quote it as a string.
        values.add("fraction_done", 0.25).add("nan", std::nan(""));
        log.write(JSON_LINE("received")
                      .add("channel", "app_status")
                      .add("run", 2)
                      .add("ok", true)
                      .add_raw("values", values.str()));
        log.write(JSON_LINE("summary"));
    }
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    unlink(path);
    // The time differs from run to run, so only the text before it and the fields after it are
    // compared.
    EXPECT_EQ(first.rfind("{\"t\":", 0), 0u) << first;
    EXPECT_NE(first.find(",\"event\":\"received\",\"channel\":\"app_status\",\"run\":2,\"ok\":true,"
                         "\"values\":{\"fraction_done\":0.25,\"nan\":null}}"),
              std::string::npos)
        << first;
    EXPECT_NE(second.find("\"event\":\"summary\"}"), std::string::npos) << second;
}

// With 0.5 done, 10 of the bar's 20 cells are filled; 3723 seconds are 1 hour, 2 minutes and 3
// seconds, and 1536 bytes are 1.5 KB. A width of 0 leaves the line uncut, while 30 cuts it to
// exactly 30 characters.
TEST(Display, StatusLineShowsProgressAndState) {
    STATUS_VIEW v;
    v.run = 2;
    v.has_fraction = true;
    v.fraction_done = 0.5;
    v.elapsed = 3723;
    v.cpu_time = 12.34;
    v.checkpoint_cpu_time = 10;
    v.vm_pid = 999;
    v.bytes_sent = 1536;
    v.suspended = true;
    std::string line = format_status_line(v, 0);
    EXPECT_EQ(line.rfind("[##########----------]  50.0% suspended | run 2 | 01:02:03 | cpu 12.3s | ckpt 10.0s", 0), 0u)
        << line;
    EXPECT_NE(line.find("vm 999"), std::string::npos);
    EXPECT_NE(line.find("up 1.5 KB down 0 B"), std::string::npos) << line;
    EXPECT_EQ(format_status_line(v, 30).size(), 30u);
    // The state survives a narrow terminal, which cuts the figures first.
    v.network_suspended = true;
    v.heartbeat_stopped = true;
    // Bar and percentage take 29 columns, a space 1, the three states 36 and the separator 2: 68
    // of the 72, so the states must come before the other figures.
    EXPECT_NE(format_status_line(v, 72).find("suspended, network off, no heartbeat |"), std::string::npos)
        << format_status_line(v, 72);
    v.network_suspended = v.heartbeat_stopped = false;

    // Out-of-range fractions stay inside the bar; no report yet shows "--".
    v.fraction_done = 7;
    EXPECT_EQ(format_status_line(v, 0).rfind("[####################] 100.0%", 0), 0u);
    // fraction_done still holds 7 here, so the flag alone must decide that no progress is shown.
    v.has_fraction = false;
    EXPECT_EQ(format_status_line(v, 0).rfind("[--------------------]    --%", 0), 0u);
}

// Seconds are cut, not rounded, so 59.9 gives 59. Hours run on past a day: 90061 is 25 hours, 1
// minute and 1 second. A negative duration shows as zero. Byte counts change unit at exactly 1024
// and have a decimal only from KB upwards.
TEST(Display, DurationsAndByteCounts) {
    EXPECT_EQ(format_duration(0), "00:00:00");
    EXPECT_EQ(format_duration(59.9), "00:00:59");
    EXPECT_EQ(format_duration(90061), "25:01:01");
    EXPECT_EQ(format_duration(-3), "00:00:00");
    EXPECT_EQ(format_bytes(0), "0 B");
    EXPECT_EQ(format_bytes(1023), "1023 B");
    EXPECT_EQ(format_bytes(1024), "1.0 KB");
    EXPECT_EQ(format_bytes(5.5 * 1024 * 1024), "5.5 MB");
}

}  // namespace
