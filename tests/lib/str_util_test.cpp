// String, duration, size and date formatting.
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/error_numbers.h"

namespace {

TEST(ParseCommandLine, SplitsWordsAndQuotedPhrases) {
    // The fourth case holds one kind of quote inside a phrase opened with the other kind; only the
    // opening kind closes a phrase. An empty pair of quotes still counts as a word, whereas an
    // empty line gives none.
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"plain \"a phrase\" 'single'", {"plain", "a phrase", "single"}},
        {"", {}},
        {"  a \t b\n", {"a", "b"}},
        {"'it\"s' \"x'y\"", {"it\"s", "x'y"}},
        {"a\"b c", {"a\"b", "c"}},  // a quote inside a word is an ordinary byte
        {"\"never closed phrase", {"never closed phrase"}},
        {"\"\" x", {"", "x"}},
    };
    for (const auto& c : cases) {
        // The function takes a writable line, so the literal is copied, and the + 1 brings its NUL
        // along.
        std::vector<char> line(c.line, c.line + strlen(c.line) + 1);
        // There must be room for the words and the null pointer after them; the longest case needs
        // four entries.
        char* argv[16];
        int argc = parse_command_line(line.data(), argv);
        // A wrong count has to stop the test here, because the loop below indexes the expected
        // words by argc.
        ASSERT_EQ(static_cast<int>(c.words.size()), argc) << c.line;
        for (int i = 0; i < argc; ++i) EXPECT_EQ(c.words[i], argv[i]) << c.line;
        EXPECT_EQ(nullptr, argv[argc]) << c.line;
    }
}

TEST(StringSubstitute, ReplacesEveryOccurrenceWithinTheRoom) {
    char out[64];
    EXPECT_EQ(0, string_substitute("a-b--c", out, sizeof(out), "-", "+="));
    EXPECT_STREQ("a+=b+=+=c", out);
    // An empty search text matches nowhere, so the input comes back unchanged instead of looping
    // or failing.
    EXPECT_EQ(0, string_substitute("abc", out, sizeof(out), "", "x"));
    EXPECT_STREQ("abc", out);
    // Each step needs room for `with` as well: with out_len 5 and a
    // two-byte `with`, only two bytes are copied.
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, string_substitute("abc", out, 5, "x", "yy"));
    // After an overflow the buffer still holds a terminated prefix.
    EXPECT_STREQ("ab", out);
    // With an empty replacement nothing extra is reserved: three characters and the NUL fill the
    // four bytes exactly.
    EXPECT_EQ(0, string_substitute("abc", out, 4, "x", ""));
    EXPECT_STREQ("abc", out);
}

TEST(StripTranslation, RemovesTheMarks) {
    // The marks are cut out in place, so this has to be an array and not a pointer to a literal.
    char s[] = "_(\"Hello\") and _(\"bye\")";
    strip_translation(s);
    EXPECT_STREQ("Hello and bye", s);
}

TEST(LfTerminate, AddsOneNewlineWhenMissing) {
    for (const char* in : {"abc", "abc\n", ""}) {
        // The text must be on the heap: the test keeps only the returned pointer and frees that
        // one, leaving the old pointer to lf_terminate.
        char* s = lf_terminate(strdup(in));
        std::string want(in);
        if (want.empty() || want.back() != '\n') want += '\n';
        EXPECT_EQ(want, s) << in;
        free(s);
    }
}

TEST(NdaysToString, UnitsDownToTheSmallest) {
    // The unit names the smallest part shown, which carries the decimals: 0 seconds, 1 minutes, 2
    // hours, 3 days, 4 years. With -1 the parts are whole, zero parts are dropped and 4.5 seconds
    // become 4. A year is 365.25 days, so 400 days leave 34.75.
    struct Case {
        double days;
        int unit;
        const char* out;
    } cases[] = {
        {1.5, 0, "1 days 12 hr 0.00 sec "},
        {1.5, 1, "1 days 12 hr 0.00 min "},
        {1.5, 2, "1 days 12.00 hr "},
        {1.5, 3, "1.50 days "},
        {1.5, 4, "0.004 yr "},
        {1.5, -1, "1 days 12 hr "},
        {0.5, 3, "0.50 day "},
        {400, 3, "1 yr 34.75 days "},
        {2.0 / 24 + 3.0 / 1440 + 4.5 / 86400, 0, "2 hr 3 min 4.50 sec "},
        {2.0 / 24 + 3.0 / 1440 + 4.5 / 86400, -1, "2 hr 3 min 4 sec "},
    };
    for (const auto& c : cases) {
        char out[128];
        EXPECT_EQ(0, ndays_to_string(c.days, c.unit, out)) << c.days << " " << c.unit;
        EXPECT_STREQ(c.out, out) << c.days << " " << c.unit;
    }
    char out[128];
    // A negative, oversized or NaN duration gives the same result as a null output buffer.
    EXPECT_EQ(ERR_NULL, ndays_to_string(-1, 0, out));
    EXPECT_EQ(ERR_NULL, ndays_to_string(1, 0, nullptr));
    EXPECT_EQ(ERR_NULL, ndays_to_string(1e300, 0, out));
    EXPECT_EQ(ERR_NULL, ndays_to_string(std::nan(""), 0, out));
}

TEST(DurationAndSizeTexts, Examples) {
    char out[64];
    // 3723.5 is 3600 + 2 * 60 + 3.5; the last two digits are hundredths of a second.
    secs_to_hmsf(3723.5, out);
    EXPECT_STREQ("1h02m03s50", out);
    secs_to_hmsf(-5, out);
    EXPECT_STREQ("0h00m00s00", out);

    // With a total of 0 only n is printed. Otherwise the total picks the unit for both numbers,
    // which is why 1536 bytes of 3 GB show as 0.00.
    struct Case {
        double n, total;
        const char* out;
    } sizes[] = {
        {1536, 0, "1.50 KB"},
        {512, 0, "512 bytes"},
        {3.0 * 1024 * 1024, 0, "3.00 MB"},
        {2.0 * 1024 * 1024 * 1024 * 1024, 0, "2.00 TB"},
        {1536, 3.0 * 1024 * 1024 * 1024, "0.00/3.00 GB"},
        {100, 1000, "100/1000 bytes"},
    };
    for (const auto& c : sizes) {
        nbytes_to_string(c.n, c.total, out, sizeof(out));
        EXPECT_STREQ(c.out, out) << c.n << " " << c.total;
    }
    // Four bytes leave "1.50 KB" cut to "1.5" and its NUL.
    nbytes_to_string(1536, 0, out, 4);
    EXPECT_STREQ("1.5", out);

    // Fractions are dropped, not rounded: 59.9 stays at 59 seconds.
    EXPECT_EQ("00:00:59", timediff_format(59.9));
    EXPECT_EQ("00:01:01", timediff_format(61));
    EXPECT_EQ("01:00:00", timediff_format(3600));
    EXPECT_EQ("2 days 00:00:01", timediff_format(2 * 86400 + 1));
}

TEST(DateTexts, LocalTimeFormats) {
    // The expected texts are in UTC; tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // Zero stands for no time at all, not for the start of 1970.
    EXPECT_STREQ("---", time_to_string(0));
    EXPECT_STREQ("01-Jan-1971 00:00:00", time_to_string(365 * 86400.0));
    EXPECT_STREQ("1970-01-01 00:00:01.5000", precision_time_to_string(1.5));
    // Ten-thousandths that round up to a whole second carry into it.
    EXPECT_STREQ("1970-01-01 00:00:02.0000", precision_time_to_string(1.99996));
    char out[32];
    // 3661 seconds are 1 h 1 min 1 s, here on the second day of 1970.
    EXPECT_EQ(0, mysql_timestamp(86400 + 3661, out));
    EXPECT_STREQ("19700102010101", out);
    // A time that cannot be converted also clears the timestamp left by the call above.
    EXPECT_EQ(ERR_NULL, mysql_timestamp(1e300, out));
    EXPECT_STREQ("", out);
}

TEST(StrcpyOverlap, MovesTextTowardsTheFront) {
    char buf[] = "abcdef";
    // Source and destination share one buffer, which plain strcpy does not allow.
    strcpy_overlap(buf, buf + 2);
    EXPECT_STREQ("cdef", buf);
}

TEST(PushUnique, AppendsOnlyNewStrings) {
    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    // The extra parentheses keep the macro from taking the comma in the braces as an argument
    // separator.
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
