// Global preferences: the clamping rules, the venue rules, day windows and
// the time-window tests, the mod_time rule, the mask, and the subset writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/error_numbers.h"
#include "runtime/prefs.h"
#include "tests/runtime/init_data_fixtures.h"

using namespace init_data_fixtures;

namespace {

// Bundles what one parse yields, so that a test can check the return code, the values, the mask
// and the venue result together.
struct Parsed {
    int rc;
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue;
};

// Parses a <global_preferences> body (start tag already consumed).
Parsed parse_prefs(const std::string& body, const char* host_venue = "") {
    // The closing tag is added here, so tests that need cut-off input have to use a TextParser
    // directly. The string is declared before the parser that reads from it and lives until the
    // parse is done.
    std::string text = body + "</global_preferences>\n";
    TextParser p(text.c_str());
    Parsed r;
    // Gives the field a defined value whatever way parse() returns.
    r.found_venue = false;
    r.rc = r.prefs.parse(p.xp, host_venue, r.found_venue, r.mask);
    return r;
}

}  // namespace

TEST(GlobalPrefsParse, ClampingRules) {
    using Getter = double (*)(const GLOBAL_PREFS&);
    // Lambdas without captures convert to the plain function pointer in get, and the pointer to
    // member picks the matching mask flag. One loop can so check fields of different types and
    // names.
    struct Case {
        const char* xml;
        Getter get;
        double expected;
        bool GLOBAL_PREFS_MASK::*flag;
        // Tells a corrected value from a refused one. A corrected value counts as set: max_cpus -2
        // becomes 0 with its flag on. A refused one leaves the default and the flag off:
        // cpu_usage_limit 150 gives 100, unset, while a real 100 gives the same number with the
        // flag on.
        bool flag_set;
    };
    // Memory limits are given in percent and stored as fractions, so 40 becomes 0.4. A zero
    // ram_max_used_busy_pct becomes 1.0, whereas a zero vm_max_used_pct stays 0. A scheduling
    // period of 0.00005 minutes is treated like 0 and becomes 60, but 0.5 is kept.
    const Case cases[] = {
        {"<cpu_usage_limit>0</cpu_usage_limit>", [](const GLOBAL_PREFS& g) { return g.cpu_usage_limit; }, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", [](const GLOBAL_PREFS& g) { return g.cpu_usage_limit; }, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"<cpu_usage_limit>50</cpu_usage_limit>", [](const GLOBAL_PREFS& g) { return g.cpu_usage_limit; }, 50,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, true},
        {"<cpu_usage_limit>100</cpu_usage_limit>", [](const GLOBAL_PREFS& g) { return g.cpu_usage_limit; }, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         [](const GLOBAL_PREFS& g) { return g.ram_max_used_busy_pct; }, 1.0, &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
         true},
        {"<ram_max_used_idle_pct>40</ram_max_used_idle_pct>",
         [](const GLOBAL_PREFS& g) { return g.ram_max_used_idle_pct; }, 0.4, &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
         true},
        {"<vm_max_used_pct>0</vm_max_used_pct>", [](const GLOBAL_PREFS& g) { return g.vm_max_used_pct; }, 0,
         &GLOBAL_PREFS_MASK::vm_max_used_pct, true},
        {"<max_ncpus_pct>250</max_ncpus_pct>", [](const GLOBAL_PREFS& g) { return g.max_ncpus_pct; }, 100,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", [](const GLOBAL_PREFS& g) { return g.max_ncpus_pct; }, 0,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& g) { return g.cpu_scheduling_period_minutes; }, 60,
         &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, true},
        {"<cpu_scheduling_period_minutes>0.00005</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& g) { return g.cpu_scheduling_period_minutes; }, 60,
         &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, true},
        {"<cpu_scheduling_period_minutes>0.5</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& g) { return g.cpu_scheduling_period_minutes; }, 0.5,
         &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, true},
        {"<disk_interval>-3</disk_interval>", [](const GLOBAL_PREFS& g) { return g.disk_interval; }, 0,
         &GLOBAL_PREFS_MASK::disk_interval, true},
        {"<max_bytes_sec_up>-1</max_bytes_sec_up>", [](const GLOBAL_PREFS& g) { return g.max_bytes_sec_up; }, 0,
         &GLOBAL_PREFS_MASK::max_bytes_sec_up, true},
        {"<max_bytes_sec_down>-1</max_bytes_sec_down>", [](const GLOBAL_PREFS& g) { return g.max_bytes_sec_down; }, 0,
         &GLOBAL_PREFS_MASK::max_bytes_sec_down, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", [](const GLOBAL_PREFS& g) { return g.work_buf_min_days; }, 0,
         &GLOBAL_PREFS_MASK::work_buf_min_days, true},
        {"<work_buf_additional_days>-2</work_buf_additional_days>",
         [](const GLOBAL_PREFS& g) { return g.work_buf_additional_days; }, 0,
         &GLOBAL_PREFS_MASK::work_buf_additional_days, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", [](const GLOBAL_PREFS& g) { return g.daily_xfer_limit_mb; },
         0, &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, false},
        {"<daily_xfer_limit_mb>100</daily_xfer_limit_mb>", [](const GLOBAL_PREFS& g) { return g.daily_xfer_limit_mb; },
         100, &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, true},
        {"<daily_xfer_period_days>-1</daily_xfer_period_days>",
         [](const GLOBAL_PREFS& g) { return double(g.daily_xfer_period_days); }, 0,
         &GLOBAL_PREFS_MASK::daily_xfer_period_days, false},
        {"<max_cpus>-2</max_cpus>", [](const GLOBAL_PREFS& g) { return double(g.max_cpus); }, 0,
         &GLOBAL_PREFS_MASK::max_cpus, true},
        {"<max_cpus>3</max_cpus>", [](const GLOBAL_PREFS& g) { return double(g.max_cpus); }, 3,
         &GLOBAL_PREFS_MASK::max_cpus, true},
    };
    for (const Case& c : cases) {
        Parsed r = parse_prefs(c.xml);
        ASSERT_EQ(r.rc, 0) << c.xml;
        EXPECT_DOUBLE_EQ(c.get(r.prefs), c.expected) << c.xml;
        EXPECT_EQ(r.mask.*c.flag, c.flag_set) << c.xml;
        // Each text sets a single element, so the mask as a whole must agree with that one flag.
        // This catches a parse that sets a flag belonging to some other field.
        EXPECT_EQ(r.mask.are_prefs_set(), c.flag_set) << c.xml;
    }
}

// parse() resets the record to a starting state of its own, which is not the state the constructor
// gives. An empty body therefore leaves run_if_user_active false, though it is true in a new
// record.
TEST(GlobalPrefsParse, ResetBeforeReading) {
    Parsed r = parse_prefs("");
    ASSERT_EQ(r.rc, 0);
    // The booleans an element turns on start false, network_wifi_only true.
    EXPECT_FALSE(r.prefs.run_if_user_active);
    EXPECT_FALSE(r.prefs.confirm_before_connecting);
    EXPECT_TRUE(r.prefs.network_wifi_only);
    EXPECT_DOUBLE_EQ(r.prefs.cpu_usage_limit, 100);
    EXPECT_DOUBLE_EQ(r.prefs.mod_time, 0);

    // A record that was never parsed, for comparison with the values above.
    GLOBAL_PREFS d;
    EXPECT_TRUE(d.run_if_user_active);
    EXPECT_TRUE(d.confirm_before_connecting);
    EXPECT_FALSE(d.network_wifi_only);
    EXPECT_DOUBLE_EQ(d.ram_max_used_busy_pct, 0.5);
    EXPECT_DOUBLE_EQ(d.disk_min_free_gb, 0.1);
}

TEST(GlobalPrefsParse, ModTimeInTheFutureBecomesNow) {
    // The clock is read before and after the parse, because the second may change in between. The
    // replaced time must lie within the two readings.
    double before = static_cast<double>(time(nullptr));
    // An hour ahead, so the value is still in the future when the parser looks at it.
    std::string future = std::to_string(static_cast<long long>(before) + 3600);
    Parsed r = parse_prefs("<mod_time>" + future + "</mod_time>");
    double after = static_cast<double>(time(nullptr));
    ASSERT_EQ(r.rc, 0);
    EXPECT_GE(r.prefs.mod_time, before);
    EXPECT_LE(r.prefs.mod_time, after);

    // A time in the past is kept as it is, fraction included.
    r = parse_prefs("<mod_time>1000.5</mod_time>");
    EXPECT_DOUBLE_EQ(r.prefs.mod_time, 1000.5);
}

TEST(GlobalPrefsVenues, UnnamedVenueMatchesTheEmptyHostVenue) {
    Parsed r = parse_prefs(
        "<cpu_usage_limit>50</cpu_usage_limit><max_cpus>6</max_cpus>\n"
        "<venue>\n<disk_max_used_gb>5</disk_max_used_gb>\n</venue>\n"
        "<cpu_usage_limit>60</cpu_usage_limit>\n");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.found_venue);
    // A matching venue replaces the general settings instead of adding to them, and the parse ends
    // at the venue's closing tag.
    EXPECT_DOUBLE_EQ(r.prefs.cpu_usage_limit, 100);  // reset by the venue; 60 never read
    EXPECT_EQ(r.prefs.max_cpus, 0);
    EXPECT_DOUBLE_EQ(r.prefs.disk_max_used_gb, 5);
    // The mask is reset together with the values, so the 50 read earlier no longer counts as set.
    EXPECT_FALSE(r.mask.cpu_usage_limit);
    EXPECT_TRUE(r.mask.disk_max_used_gb);
}

TEST(GlobalPrefsVenues, OtherVenuesAreIgnored) {
    // The repeated opening tag is accepted, so a body that still carries its own start tag parses
    // as well. Day 9 would be an error if it were read, so a result of 0 shows that the foreign
    // venue is skipped whole. Settings on both sides of it still apply.
    Parsed r = parse_prefs(
        "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
        "<venue name=\"home\">\n<cpu_usage_limit>10</cpu_usage_limit>\n"
        "<day_prefs><day_of_week>9</day_of_week></day_prefs>\n</venue>\n"
        "<disk_max_used_gb>7</disk_max_used_gb>\n");
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.found_venue);
    EXPECT_DOUBLE_EQ(r.prefs.cpu_usage_limit, 50);
    EXPECT_DOUBLE_EQ(r.prefs.disk_max_used_gb, 7);
}

TEST(GlobalPrefsVenues, NamedHostVenueWins) {
    // The home venue is passed over. The work venue then drops the general 50 and sets max_cpus to
    // 2, and the 3 after it is never reached.
    Parsed r = parse_prefs(
        "<cpu_usage_limit>50</cpu_usage_limit>\n"
        "<venue name=\"home\"><max_cpus>1</max_cpus></venue>\n"
        "<venue name=\"work\"><max_cpus>2</max_cpus></venue>\n"
        "<max_cpus>3</max_cpus>\n",
        "work");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.found_venue);
    EXPECT_EQ(r.prefs.max_cpus, 2);
    EXPECT_DOUBLE_EQ(r.prefs.cpu_usage_limit, 100);
}

TEST(GlobalPrefsParse, UnknownElementsAreSkippedWhole) {
    // The nested limit of 5 must not reach the record. HOST_INFO behaves the other way round and
    // reads the children of an unknown element.
    Parsed r = parse_prefs("<extra><cpu_usage_limit>5</cpu_usage_limit></extra>\n<max_cpus>2</max_cpus>");
    ASSERT_EQ(r.rc, 0);
    EXPECT_DOUBLE_EQ(r.prefs.cpu_usage_limit, 100);
    EXPECT_EQ(r.prefs.max_cpus, 2);
}

TEST(GlobalPrefsParse, EndOfInputIsAnError) {
    TextParser p("<max_cpus>2</max_cpus>");
    GLOBAL_PREFS g;
    GLOBAL_PREFS_MASK m;
    bool found;
    EXPECT_EQ(g.parse(p.xp, "", found, m), ERR_XML_PARSE);
    // Values read before the failure stay in the record. A caller that needs the old settings has
    // to keep its own copy.
    EXPECT_EQ(g.max_cpus, 2);
}

TEST(GlobalPrefsDays, WindowsPerDay) {
    testing::internal::CaptureStderr();
    // A window counts as present for a day as soon as one of its hours is given, and the hour not
    // given keeps its default. The first entry sets only end_hour 6.5, which makes a CPU window
    // from 0 to 6.5 and no network window. The second does the reverse for day 4.
    Parsed r = parse_prefs(
        "<day_prefs><day_of_week>2</day_of_week><end_hour>6.5</end_hour><note>x</note></day_prefs>\n"
        "<day_prefs><day_of_week>4</day_of_week><net_start_hour>1</net_start_hour></day_prefs>\n");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.rc, 0);
    // The unknown element inside a day is reported and skipped, and the day itself is still
    // accepted.
    EXPECT_EQ(err, "Unrecognized XML tag '<note>' in GLOBAL_PREFS::parse_day; skipping\n");
    const TIME_SPAN& tue = r.prefs.cpu_times.week.days[2];
    EXPECT_TRUE(tue.present);
    EXPECT_DOUBLE_EQ(tue.start_hour, 0);
    EXPECT_DOUBLE_EQ(tue.end_hour, 6.5);
    EXPECT_FALSE(r.prefs.net_times.week.days[2].present);
    EXPECT_TRUE(r.prefs.net_times.week.days[4].present);
    EXPECT_FALSE(r.prefs.cpu_times.week.days[4].present);

    // A day must be closed and must name a number from 0 to 6. Day 7, no day at all and a missing
    // end tag each fail the whole parse, not just that day.
    for (const char* bad :
         {"<day_prefs><day_of_week>7</day_of_week></day_prefs>", "<day_prefs><start_hour>1</start_hour></day_prefs>",
          "<day_prefs><day_of_week>1</day_of_week>"}) {
        EXPECT_EQ(parse_prefs(bad).rc, ERR_XML_PARSE) << bad;
    }
}

// The span holds the hours in which work is allowed. With a start later than the end it runs past
// midnight, so 22 to 6 allows 23 and 5 but not 12. The end hour is treated differently in the two
// forms: 17.0 is still inside 8 to 17, while 6.0 is already outside 22 to 6.
TEST(TimeSpan, SuspendedAndMode) {
    struct Case {
        double start, end, hour;
        bool suspended;
    };
    const Case cases[] = {
        {22, 6, 6.0, true},           {22, 6, 12.0, true},          {22, 6, 23.0, false}, {22, 6, 5.0, false},
        {8, 17, 7 + 59 / 60.0, true}, {8, 17, 17 + 1 / 60.0, true}, {8, 17, 8.0, false},  {8, 17, 17.0, false},
        {0, 24, 3.0, false},          {24, 0, 3.0, true},           {5, 5, 3.0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TIME_SPAN(c.start, c.end).suspended(c.hour), c.suspended)
            << c.start << "-" << c.end << " at " << c.hour;
    }
    // 0 to 24 and two equal hours both mean no restriction. 24 to 0 means the opposite, although
    // it looks like a window past midnight, so it has to be told apart from one.
    EXPECT_EQ(TIME_SPAN(0, 24).mode(), TIME_SPAN_ALWAYS);
    EXPECT_EQ(TIME_SPAN(3, 3).mode(), TIME_SPAN_ALWAYS);
    EXPECT_EQ(TIME_SPAN(24, 0).mode(), TIME_SPAN_NEVER);
    EXPECT_EQ(TIME_SPAN(22, 6).mode(), TIME_SPAN_WINDOW);
}

TEST(TimePrefs, DayExceptionOverridesTheBaseWindow) {
    // The hour and weekday are local time, so the zone is fixed to make the result the same on any
    // machine. tzset() makes the C library take up the new value, which then holds for the rest of
    // the process.
    setenv("TZ", "UTC", 1);
    tzset();
    const double tuesday_2213 = 1700000000;  // 2023-11-14 22:13:20 UTC
    TIME_PREFS t;
    t.start_hour = 8;
    t.end_hour = 17;
    EXPECT_TRUE(t.suspended(tuesday_2213));
    // The base window 8 to 17 excludes 22:13, about hour 22.22. Tuesday is day 2, and its own
    // window of 20 to 23 is used in place of the base one, not along with it.
    t.week.set(2, 20, 23);
    EXPECT_FALSE(t.suspended(tuesday_2213));
    // Days end at 6. If this call wrote anything, it would fall outside the week.
    t.week.set(7, 0, 1);  // ignored
    t.week.unset(2);
    // With the exception removed, the base window decides again.
    EXPECT_TRUE(t.suspended(tuesday_2213));
    t.clear();
    EXPECT_FALSE(t.suspended(tuesday_2213));
}

TEST(GlobalPrefsMask, Queries) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    m.disk_interval = true;
    EXPECT_TRUE(m.are_prefs_set());
    // The simple settings are a smaller group: start_hour belongs to it and disk_interval does
    // not. A mask can therefore have something set and still answer no here.
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.start_hour = true;
    EXPECT_TRUE(m.are_simple_prefs_set());
    m.set_all();
    // set_all() leaves this flag off, so code that wants it has to turn it on separately.
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.work_buf_min_days);
    EXPECT_TRUE(m.battery_charge_min_pct);
    m.clear();
    EXPECT_FALSE(m.are_prefs_set());
}

TEST(GlobalPrefsWrite, SubsetFollowsTheMask) {
    GLOBAL_PREFS g;
    GLOBAL_PREFS_MASK m;
    // An empty mask gives no output at all, not even an empty enclosing element.
    EXPECT_EQ(write_to_string([&](MIOFILE& f) { g.write_subset(f, m); }), "");

    g.cpu_usage_limit = 40;
    g.max_cpus = 2;
    g.ram_max_used_idle_pct = 0.8;
    // No mask flag is set for the day windows, yet they appear in the output below whenever a day
    // has one.
    g.cpu_times.week.set(1, 9, 17.5);
    m.cpu_usage_limit = true;
    m.max_cpus = true;
    m.ram_max_used_idle_pct = true;
    // The order is the writer's own, not the order in which the flags were set. The fraction 0.8
    // comes out as 80 percent, and hours have two decimals.
    EXPECT_EQ(write_to_string([&](MIOFILE& f) { g.write_subset(f, m); }),
              "<global_preferences>\n"
              "   <max_cpus>2</max_cpus>\n"
              "   <ram_max_used_idle_pct>80.000000</ram_max_used_idle_pct>\n"
              "   <cpu_usage_limit>40.000000</cpu_usage_limit>\n"
              "   <day_prefs>\n"
              "      <day_of_week>1</day_of_week>\n"
              "      <start_hour>9.00</start_hour>\n"
              "      <end_hour>17.50</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
}

TEST(GlobalPrefsWrite, MaxCpusOnlyWhenSetAndRoundTrip) {
    GLOBAL_PREFS g;
    std::string text = write_to_string([&](MIOFILE& f) { g.write(f); });
    // 0 is the default for max_cpus and is expressed by leaving the element out.
    EXPECT_EQ(text.find("<max_cpus>"), std::string::npos);

    fill_global_prefs(g);
    text = write_to_string([&](MIOFILE& f) { g.write(f); });
    EXPECT_NE(text.find("   <max_cpus>4</max_cpus>\n   <day_prefs>\n"), std::string::npos);
    // The written text has its own start and end tags, and parse_prefs() adds a second end tag.
    // The parse accepts the first and stops at the matching end, so the extra tag is never read.
    Parsed r = parse_prefs(text);
    ASSERT_EQ(r.rc, 0);
    // Comparing the two texts checks the written settings at once, with no list of fields to keep
    // up to date here.
    EXPECT_EQ(write_to_string([&](MIOFILE& f) { r.prefs.write(f); }), text);
}

TEST(GlobalPrefsFile, ParseFile) {
    GLOBAL_PREFS g;
    // Starts as true so that the check for false further down proves that parse_file() sets it.
    bool found = true;
    EXPECT_EQ(g.parse_file("/nonexistent/dir/prefs.xml", "", found), ERR_FOPEN);

    // Must be a writable array, since mkstemp() replaces the six X characters in place. The same
    // array then names the file for parse_file() and unlink().
    char path[] = "/tmp/prefs_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "<global_preferences>\n<max_cpus>5</max_cpus>\n</global_preferences>\n";
    // The size is reduced by one to keep the string's terminating zero out of the file.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    // The file is opened by name here, after the writing descriptor is closed. Unlike parse(),
    // this call is given a text with its opening tag.
    EXPECT_EQ(g.parse_file(path, "", found), 0);
    EXPECT_EQ(g.max_cpus, 5);
    EXPECT_FALSE(found);
    // The checks above use EXPECT, which carries on after a failure, so the file is removed even
    // if one of them fails.
    unlink(path);
}
