// init_data.xml: the full round trip against the golden file, the failure
// results and messages, the defaults a parse applies, the names' double
// decoding, project preferences, the record's deep copies, and the
// client-version comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "runtime/app_init_data.h"
#include "tests/runtime/init_data_fixtures.h"

using namespace init_data_fixtures;

namespace {

// The directory macro has to expand to a string literal, since adjacent literals are joined at
// compile time.
const char GOLDEN[] = QUERN_TEST_DATA_DIR "/init_data/full_record.xml";

// A file that cannot be opened yields an empty string, so callers assert that the text is not
// empty before using it. Binary mode keeps the bytes as they are for an exact comparison.
std::string read_golden() {
    std::ifstream in(GOLDEN, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A minimal document around `body`.
std::string doc(const std::string& body) {
    // Nothing is put between the body and the closing tag, so a body brings its own final newline.
    return "<app_init_data>\n" + body + "</app_init_data>\n";
}

// What one parse gives back besides the record: its result code and all it printed to stderr.
struct ParseResult {
    int rc;
    std::string err;
};

ParseResult parse_capturing(const std::string& text, APP_INIT_DATA& ai) {
    // GoogleTest allows one stderr capture at a time, so the capture opened here must be closed by
    // GetCapturedStderr before the next one starts.
    testing::internal::CaptureStderr();
    int rc = parse_init_data_text(text, ai);
    return {rc, testing::internal::GetCapturedStderr()};
}

}  // namespace

// The writer is checked against the golden file first, then the reader is fed that file and its
// record written again. Parsing the golden text and not `written` keeps the two checks
// independent.
TEST(InitDataRoundTrip, FullRecordMatchesGoldenAndParsesBackEqual) {
    APP_INIT_DATA original;
    fill_app_init_data(original);
    std::string written = write_init_data(original);
    std::string golden = read_golden();
    // Stops with the file's path when it is missing, ahead of a long text difference.
    ASSERT_FALSE(golden.empty()) << GOLDEN;
    EXPECT_EQ(written, golden);

    APP_INIT_DATA parsed;
    ParseResult r = parse_capturing(golden, parsed);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // Every field the format carries is written, so equal texts mean equal
    // records; the fields below are checked directly as well because the
    // writer does not show them or shows them transformed.
    EXPECT_EQ(write_init_data(parsed), golden);
    EXPECT_STREQ(parsed.user_name, "Ann & Bob <lab>");
    EXPECT_STREQ(parsed.team_name, "Team \"Q\" & Co");
    EXPECT_STREQ(parsed.project_preferences, original.project_preferences);
    EXPECT_STREQ(parsed.proxy_info.http_user_passwd, "p<ss>&w\"rd");
    EXPECT_TRUE(parsed.proxy_info.present);
    EXPECT_EQ(parsed.host_info.coprocs.count, 5);
    EXPECT_STREQ(parsed.host_info.coprocs.coprocs[4].type, "apple_gpu");
    EXPECT_EQ(parsed.host_info.coprocs.ati.version_num, 20041234);
    EXPECT_EQ(parsed.host_info.coprocs.ati.opencl_prop.opencl_device_version_int, 102);
    EXPECT_EQ(parsed.host_info.coprocs.ati.opencl_prop.opencl_driver_revision, 121430);
    EXPECT_EQ(parsed.host_info.num_opencl_cpu_platforms, MAX_OPENCL_CPU_PLATFORMS);
    EXPECT_EQ(parsed.host_info.coprocs.nvidia.pci_infos[1].domain_id, 4);
    // Presence is kept for each day: the last one has its own hours while the day before it has
    // none.
    EXPECT_TRUE(parsed.global_prefs.cpu_times.week.days[6].present);
    EXPECT_DOUBLE_EQ(parsed.global_prefs.cpu_times.week.days[6].end_hour, 17.25);
    EXPECT_FALSE(parsed.global_prefs.cpu_times.week.days[5].present);
    EXPECT_DOUBLE_EQ(parsed.global_prefs.ram_max_used_busy_pct, 0.25);
}

TEST(InitDataRoundTrip, WriterFormatsAndOmissions) {
    APP_INIT_DATA ai;
    ai.slot = 2;
    ai.shm_key = 77;
    std::string text = write_init_data(ai);
    // Empty texts are left out; the numeric block is always there.
    EXPECT_EQ(text.find("<app_name>"), std::string::npos);
    EXPECT_EQ(text.find("<user_name>"), std::string::npos);
    EXPECT_EQ(text.find("<project_preferences>"), std::string::npos);
    // Searching for both elements as one string pins their order and the line break as well as the
    // values.
    EXPECT_NE(text.find("<shm_key>77</shm_key>\n<slot>2</slot>\n"), std::string::npos);
    // These two elements share a line; the format is compared byte for byte, so the absent newline
    // counts.
    EXPECT_NE(text.find("<vm_extensions_disabled>0</vm_extensions_disabled>"
                        "<user_total_credit>0.000000</user_total_credit>\n"),
              std::string::npos);
    // The device number was never set here, yet it is written, as -1.
    EXPECT_NE(text.find("<gpu_device_num>-1</gpu_device_num>\n"), std::string::npos);
    // The last match must start exactly its own length before the end, which proves that nothing
    // follows the root's closing tag.
    EXPECT_EQ(text.rfind("</global_preferences>\n</app_init_data>\n"),
              text.size() - strlen("</global_preferences>\n</app_init_data>\n"));
}

TEST(InitDataParse, MissingRootLeavesRecordUntouched) {
    // A different root, no text at all and text without a tag all fail in the same way.
    for (const char* text : {"<other>\n<slot>4</slot>\n</other>\n", "", "just text"}) {
        APP_INIT_DATA ai;
        // Both presets differ from what a parse would set, so they survive only if the root is
        // found before any default is applied.
        ai.slot = 9;
        // The record owns this pointer and the test never frees it, so it must come from the heap.
        ai.project_preferences = strdup("kept");
        ParseResult r = parse_capturing(text, ai);
        EXPECT_EQ(r.rc, ERR_XML_PARSE) << text;
        EXPECT_EQ(r.err, "no start tag in app init data\n");
        EXPECT_EQ(ai.slot, 9);
        EXPECT_STREQ(ai.project_preferences, "kept");
    }
}

TEST(InitDataParse, XmlDeclarationBeforeRootIsAccepted) {
    APP_INIT_DATA ai;
    EXPECT_EQ(parse_init_data_text("<?xml version=\"1.0\"?>\n" + doc("<slot>4</slot>\n"), ai), 0);
    EXPECT_EQ(ai.slot, 4);
}

TEST(InitDataParse, TruncatedDocumentKeepsFieldsReadBeforeTheCut) {
    std::string golden = read_golden();
    ASSERT_FALSE(golden.empty());
    // Cut inside the host record, after the scalars.
    std::string cut = golden.substr(0, golden.find("<p_fpops>"));
    APP_INIT_DATA ai;
    ParseResult r = parse_capturing(cut, ai);
    // The input ends inside the nested host record, but the result and message are the same as for
    // a cut between two elements. The processor count precedes the cut and is therefore kept.
    EXPECT_EQ(r.rc, ERR_XML_PARSE);
    EXPECT_EQ(r.err, "parse_init_data_file: no end tag\n");
    EXPECT_EQ(ai.slot, 3);
    EXPECT_STREQ(ai.user_name, "Ann & Bob <lab>");
    EXPECT_DOUBLE_EQ(ai.checkpoint_period, 600);
    EXPECT_EQ(ai.host_info.p_ncpus, 8);

    // Cut between elements.
    APP_INIT_DATA ai2;
    // A new record is used so that values left by the first cut cannot satisfy these checks.
    r = parse_capturing("<app_init_data>\n<slot>5</slot>\n<hostid>8</hostid>\n", ai2);
    EXPECT_EQ(r.rc, ERR_XML_PARSE);
    EXPECT_EQ(r.err, "parse_init_data_file: no end tag\n");
    EXPECT_EQ(ai2.slot, 5);
    EXPECT_EQ(ai2.hostid, 8);
}

TEST(InitDataParse, DefaultsOfAParse) {
    APP_INIT_DATA ai;
    ai.checkpoint_period = 300;  // the caller's preset does not survive
    ai.project_preferences = strdup("old");
    // The document sets only the slot, so each value below comes from the defaults and not from
    // the text.
    ASSERT_EQ(parse_init_data_text(doc("<slot>1</slot>\n"), ai), 0);
    EXPECT_DOUBLE_EQ(ai.fraction_done_start, 0);
    // The end of the fraction range defaults to 1, not 0, so an unset range covers the whole task.
    EXPECT_DOUBLE_EQ(ai.fraction_done_end, 1);
    EXPECT_EQ(ai.gpu_device_num, -1);
    EXPECT_EQ(ai.gpu_opencl_dev_index, -1);
    EXPECT_DOUBLE_EQ(ai.checkpoint_period, 0);
    // Without the element in the document the old text is dropped and the pointer becomes null.
    EXPECT_EQ(ai.project_preferences, nullptr);
    EXPECT_DOUBLE_EQ(ai.global_prefs.cpu_usage_limit, 100);
    EXPECT_EQ(ai.proxy_info.http_server_port, PROXY_DEFAULT_PORT);
}

TEST(InitDataParse, NamesAreDecodedTwice) {
    // In the second case the first decoding gives "a &lt; b" and the second "a < b". In the last
    // one they give "A&#66;" and then "AB". A bare ampersand passes through both unchanged.
    struct Case {
        const char* in_file;
        const char* stored;
    };
    const Case cases[] = {
        {"Ann &amp; Bob", "Ann & Bob"},
        {"a &amp;lt; b", "a < b"},  // entity text, escaped once more
        {"plain & simple", "plain & simple"},
        {"&#65;&amp;#66;", "AB"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA ai;
        std::string body =
            std::string("<user_name>") + c.in_file + "</user_name>\n<team_name>" + c.in_file + "</team_name>\n";
        ASSERT_EQ(parse_init_data_text(doc(body), ai), 0) << c.in_file;
        EXPECT_STREQ(ai.user_name, c.stored) << c.in_file;
        EXPECT_STREQ(ai.team_name, c.stored) << c.in_file;
    }
    // Other texts are decoded once.
    APP_INIT_DATA ai;
    // The same input as the second case above, but in a field decoded once: one level of escaping
    // remains in the record.
    ASSERT_EQ(parse_init_data_text(doc("<wu_name>a &amp;lt; b</wu_name>\n"), ai), 0);
    EXPECT_STREQ(ai.wu_name, "a &lt; b");
    // The writer escapes every text once.
    EXPECT_NE(write_init_data(ai).find("<wu_name>a &amp;lt; b</wu_name>"), std::string::npos);
    // Though names are decoded twice on reading, they are escaped only once on writing; a second
    // decoding leaves the bare "&" of "R&D" alone.
    set_text(ai.user_name, "R&D");
    EXPECT_NE(write_init_data(ai).find("<user_name>R&amp;D</user_name>"), std::string::npos);
}

TEST(InitDataRoundTrip, TextsWithMarkupCharactersSurviveARewrite) {
    // Values the reader decodes must be written escaped, or a "<" would cut
    // the value and lose the whole file on the next read.
    APP_INIT_DATA ai;
    set_text(ai.wu_name, "a<b");
    // This value itself contains the characters "&amp;". It is written as "&amp;amp;", and the
    // single decoding on reading restores it; a field decoded twice would end up with "R&D".
    set_text(ai.project_dir, "/data/R&amp;D");
    set_text(ai.acct_mgr_url, "https://am.example/?a=1&b=2");
    ai.slot = 4;
    std::string text = write_init_data(ai);
    EXPECT_NE(text.find("<wu_name>a&lt;b</wu_name>\n"), std::string::npos);
    APP_INIT_DATA back;
    ASSERT_EQ(parse_init_data_text(text, back), 0);
    EXPECT_STREQ(back.wu_name, "a<b");
    EXPECT_STREQ(back.project_dir, "/data/R&amp;D");
    EXPECT_STREQ(back.acct_mgr_url, "https://am.example/?a=1&b=2");
    EXPECT_EQ(back.slot, 4);
}

TEST(InitDataParse, UnknownElementsAreSkippedAndStrayTextReported) {
    APP_INIT_DATA ai;
    // Unknown elements, with or without content, are passed over silently. Loose text is reported
    // on stderr, one message for each run, and neither makes the parse fail.
    ParseResult r = parse_capturing(doc("<slot>1</slot>\n<unknown_thing><slot>9</slot></unknown_thing>\n<flag/>\n"
                                        "stray words\n<hostid>3</hostid>\nmore\n<userid>4</userid>\n"),
                                    ai);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(ai.slot, 1);  // the nested slot was skipped with its parent
    EXPECT_EQ(ai.hostid, 3);
    EXPECT_EQ(ai.userid, 4);
    EXPECT_EQ(r.err,
              "unexpected text in init_data.xml: stray words\n"
              "unexpected text in init_data.xml: more\n");
}

TEST(InitDataParse, LongTextsAreCutToTheirFields) {
    APP_INIT_DATA ai;
    // Both texts exceed their fields, which keep 255 and 63 characters. The rest is consumed with
    // the element, so the slot after it is still read.
    std::string long_name(400, 'n');
    std::string long_gpu(100, 'g');
    ASSERT_EQ(
        parse_init_data_text(
            doc("<app_name>" + long_name + "</app_name>\n<gpu_type>" + long_gpu + "</gpu_type>\n<slot>2</slot>\n"), ai),
        0);
    EXPECT_EQ(std::string(ai.app_name), long_name.substr(0, 255));
    EXPECT_EQ(std::string(ai.gpu_type), long_gpu.substr(0, 63));
    EXPECT_EQ(ai.slot, 2);
}

TEST(InitDataParse, NestedPreferenceErrorIsReturned) {
    APP_INIT_DATA ai;
    // Days are numbered 0 to 6, so 7 is refused by the nested parser. Its error ends the whole
    // parse at once, which is why the slot that follows stays 0.
    int rc = parse_init_data_text(doc("<global_preferences>\n<day_prefs><day_of_week>7</day_of_week></day_prefs>\n"
                                      "</global_preferences>\n<slot>1</slot>\n"),
                                  ai);
    EXPECT_EQ(rc, ERR_XML_PARSE);
    EXPECT_EQ(ai.slot, 0);
}

TEST(InitDataProjectPreferences, StoredAsWholeElement) {
    APP_INIT_DATA ai;
    ASSERT_EQ(parse_init_data_text(doc("<project_preferences><a>1</a>\n<b>2</b>\n"
                                       "</project_preferences>\n<slot>6</slot>\n"),
                                   ai),
              0);
    // The stored form is normalised: the body followed the opening tag directly in the input, but
    // here it starts on its own line, and the closing tag ends with a newline.
    EXPECT_STREQ(ai.project_preferences, "<project_preferences>\n<a>1</a>\n<b>2</b>\n</project_preferences>\n");
    EXPECT_EQ(ai.slot, 6);
}

TEST(InitDataProjectPreferences, WrittenOnceAndReadBackUnchanged) {
    // A stored whole element must not be wrapped a second time, and a body
    // held by a producer is wrapped; both read back to the same text on
    // every rewrite.
    const char* whole = "<project_preferences>\n<a>1</a>\n</project_preferences>\n";
    // The three forms are a whole element, a body ending in a newline and a body without one. The
    // first rewrite brings each into the stored form, and the second must change nothing.
    for (const char* held : {whole, "<a>1</a>\n", "<a>1</a>"}) {
        APP_INIT_DATA ai;
        ai.project_preferences = strdup(held);
        APP_INIT_DATA once;
        ASSERT_EQ(parse_init_data_text(write_init_data(ai), once), 0) << held;
        APP_INIT_DATA twice;
        ASSERT_EQ(parse_init_data_text(write_init_data(once), twice), 0) << held;
        EXPECT_STREQ(twice.project_preferences, once.project_preferences) << held;
        // For the last form this also shows that the missing newline was added before the closing
        // tag.
        EXPECT_NE(strstr(once.project_preferences, "<a>1</a>\n"), nullptr) << held;
        // This compares addresses, not texts; it works because the list holds a copy of the same
        // pointer.
        if (held == whole) {
            EXPECT_STREQ(once.project_preferences, whole);
        }
    }
}

TEST(InitDataProjectPreferences, MissingClosingTagFails) {
    APP_INIT_DATA ai;
    // With no closing tag for the preferences, the root's end tag does not end them either. The
    // slot stands before them and so has already been stored.
    int rc = parse_init_data_text(
        "<app_init_data>\n<slot>2</slot>\n<project_preferences>\n"
        "<a>1</a>\n</app_init_data>\n",
        ai);
    EXPECT_EQ(rc, ERR_XML_PARSE);
    EXPECT_EQ(ai.slot, 2);
}

TEST(InitDataCopy, DeepCopiesAndSelfAssignment) {
    APP_INIT_DATA a;
    fill_app_init_data(a);
    APP_INIT_DATA b(a);
    // This has to be fatal: two null pointers would also compare as equal strings further down.
    ASSERT_NE(b.project_preferences, nullptr);
    // Equal text at different addresses shows a real copy; with a shared pointer both records
    // would own the same allocation.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_EQ(write_init_data(b), write_init_data(a));

    APP_INIT_DATA c;
    // The target already holds a text, so the assignment has to replace it and not merely fill a
    // null pointer.
    c.project_preferences = strdup("to be released");
    c = a;
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    EXPECT_EQ(write_init_data(c), write_init_data(a));

    // The reference avoids the warning some compilers give for a plain c = c. Assigning a record
    // to itself must not free the text before it is copied.
    APP_INIT_DATA& self = c;
    c = self;
    EXPECT_STREQ(c.project_preferences, a.project_preferences);

    APP_INIT_DATA empty;
    c = empty;  // null stays null
    EXPECT_EQ(c.project_preferences, nullptr);
    EXPECT_EQ(write_init_data(c), write_init_data(empty));
}

TEST(InitDataClientVersion, NewerIsStrictlyGreater) {
    // The first part that differs decides: 8.0.0 is newer despite its lower minor and release, and
    // 7.1.99 is older despite its release of 99. An equal version is not newer.
    struct Case {
        int major, minor, release;
        bool newer_than_7_2_16;
    };
    const Case cases[] = {
        {7, 2, 17, true},  {7, 3, 0, true},   {8, 0, 0, true},    {7, 2, 16, false},
        {7, 2, 15, false}, {7, 1, 99, false}, {6, 99, 99, false}, {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        EXPECT_EQ(c.newer_than_7_2_16, is_quern_client_version_newer(aid, 7, 2, 16))
            << c.major << "." << c.minor << "." << c.release;
    }
}
