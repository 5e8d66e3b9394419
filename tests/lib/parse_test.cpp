// Tag-line helpers, escaping and the buffer edits.
#include "lib/parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/miofile.h"

namespace {

// A read-only stdio stream over a literal, closed when the test ends.
class MemFile {
public:
    explicit MemFile(const std::string& text) : text_(text) {
        // The stream reads straight from the storage of text_, so that string must stay unchanged
        // and alive until fclose.
        f_ = fmemopen(text_.empty() ? nullptr : &text_[0], text_.size(), "r");
        if (!f_) f_ = tmpfile();  // fmemopen refuses size 0 on some systems
    }
    ~MemFile() { fclose(f_); }
    FILE* get() { return f_; }
    // Drains the stream from its current position, which lets a test prove where the function
    // under test stopped reading.
    std::string rest() {
        std::string r;
        int c;
        while ((c = fgetc(f_)) != EOF) r += static_cast<char>(c);
        return r;
    }

private:
    std::string text_;
    FILE* f_;
};

TEST(StripWhitespace, RemovesOnlyAsciiWhitespaceAtBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"    ", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\rx\r\n", "x"},
        {"\xa0x\xa0", "\xa0x\xa0"},  // bytes >= 0x80 are never whitespace
        {"x", "x"},
    };
    for (const auto& c : cases) {
        // The char form edits in place and returns the new length, so it gets a writable copy. The
        // string form below must give the same text.
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(static_cast<int>(strlen(c.out)), strip_whitespace(buf)) << c.in;
        EXPECT_STREQ(c.out, buf) << c.in;
        std::string s(c.in);
        strip_whitespace(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

TEST(TagLineParseStr, FindsValueBetweenTagAndNextElement) {
    struct Case {
        const char* line;
        const char* tag;
        int len;
        bool ok;
        const char* out;
    } cases[] = {
        {"<soft_link>  ../../projects/a b/x  </soft_link>", "<soft_link>", 256, true, "../../projects/a b/x"},
        {"<v>a &amp; b</v>", "<v>", 256, true, "a & b"},
        {"<v>abcdef</v>", "<v>", 4, true, "abc"},
        {"<v   >x</v>", "<v", 256, true, "x"},  // value starts after the first ">"
        {"<w>x</w>", "<v>", 256, false, "untouched"},
        {"<v>no closing", "<v>", 256, false, "untouched"},
        {"<v", "<v", 256, false, "untouched"},
        {"<v></v>", "<v>", 256, true, ""},
    };
    for (const auto& c : cases) {
        // The buffer is refilled for each case, so a failed parse is seen to leave the output
        // alone. A length counts the terminator: with 4, "abcdef" becomes "abc".
        char out[256] = "untouched";
        EXPECT_EQ(c.ok, parse_str(c.line, c.tag, out, c.len)) << c.line;
        EXPECT_STREQ(c.out, out) << c.line;
    }
    std::string s = "old";
    EXPECT_TRUE(parse_str("<a> x </a>", "<a>", s));
    EXPECT_EQ("x", s);
    // The string form keeps its old value on failure too, so s still holds the "x" of the call
    // before.
    EXPECT_FALSE(parse_str("<b> x </b>", "<a>", s));
    EXPECT_EQ("x", s);
}

TEST(TagLineParseBool, AcceptsSelfClosingFormsAndNumbers) {
    struct Case {
        const char* line;
        bool ok;
        bool value;
    } cases[] = {
        {"<quit/>", true, true},
        {"<quit />", true, true},
        {"<quit>0</quit>", true, false},
        {"<quit>2</quit>", true, true},
        {"<quit>0x10</quit>", true, true},
        {"<suspend/>", false, false},
        {"<quit attr='1'/>", false, false},
        {"<quit>99999999999999999999999</quit>", false, false},  // out of range
    };
    for (const auto& c : cases) {
        // The variable starts as the opposite of the expected value, so a parser that reports
        // success without storing anything is caught. Numbers may be hexadecimal: 0x10 is 16,
        // hence true.
        bool v = !c.value;
        EXPECT_EQ(c.ok, parse_bool(c.line, "quit", v)) << c.line;
        if (c.ok) {
            EXPECT_EQ(c.value, v) << c.line;
        }
    }
}

TEST(ParseAttr, TakesTextBetweenTheNextTwoQuotes) {
    struct Case {
        const char* line;
        int len;
        const char* out;
    } cases[] = {
        {"<venue name=\"home\">", 64, "home"},    {"<venue name=home>", 64, ""}, {"<venue name=\"home>", 64, ""},
        {"<venue name=\"homework\">", 5, "home"}, {"<venue>", 64, ""},
    };
    for (const auto& c : cases) {
        // Starting from "junk" shows that a missing name or a missing quote clears the output
        // instead of leaving it alone, unlike parse_str.
        char out[64] = "junk";
        parse_attr(c.line, "name", out, c.len);
        EXPECT_STREQ(c.out, out) << c.line;
    }
}

TEST(Sgets, ReturnsLinesWithoutNewlineAndCutsLongOnes) {
    char text[] = "first\nsecond line\nunterminated";
    // sgets moves this pointer behind each line it returns, so the calls below continue from one
    // another and their order matters.
    char* in = text;
    char buf[7];
    ASSERT_NE(nullptr, sgets(buf, sizeof(buf), in));
    EXPECT_STREQ("first", buf);
    ASSERT_NE(nullptr, sgets(buf, sizeof(buf), in));
    // Seven bytes hold six characters and the terminator. The rest of the long line, " line", is
    // skipped and does not come back as a line of its own.
    EXPECT_STREQ("second", buf);
    // A last line without a newline gives null, and the pointer stays at its start so that a
    // caller can keep the fragment and add to it.
    EXPECT_EQ(nullptr, sgets(buf, sizeof(buf), in));
    EXPECT_STREQ("unterminated", in);
    // The newlines are still in place after the calls: the source text is left as it was.
    EXPECT_STREQ("first\nsecond line\nunterminated", text);
}

TEST(XmlEscape, ExactReplacements) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&b", "a&amp;b"}, {"<x>", "&lt;x>"},    {"\"q\" 'a'", "\"q\" 'a'"}, {"t\tn\nr\r", "t&#9;n&#10;r&#13;"},
        {"\xe9", "&#233;"}, {"bell\a!", "bell!"}, {"\x01\x1f\x0b\x0c", ""},
    };
    // Of the markup characters only "&" and "<" are replaced. Tab, newline and carriage return
    // become numeric references, other control bytes vanish, and a high byte such as 0xE9 becomes
    // its decimal value, 233.
    for (const auto& c : cases) {
        char out[256];
        xml_escape(c.in, out, sizeof(out));
        EXPECT_STREQ(c.out, out) << c.in;
    }
}

TEST(XmlEscape, StopsBeforeTheOutputCanOverflow) {
    // Room 10: bytes are taken while the position is at most 2, so the
    // three-byte prefix and one expansion fit, the rest is dropped.
    char out[10];
    memset(out, 'Z', sizeof(out));
    xml_escape("abc\xff\xff\xff", out, sizeof(out));
    EXPECT_STREQ("abc", out);  // position 3 > 2 before the first 0xFF
    xml_escape("ab\xff\xff", out, sizeof(out));
    // The first 0xFF is met at position 2 and still allowed; its six characters move the position
    // to 8, so the second one is refused.
    EXPECT_STREQ("ab&#255;", out);
    char tiny[4] = "zzz";
    // With room for 4 not even one plain byte is taken, but the result is still terminated.
    xml_escape("abc", tiny, sizeof(tiny));
    EXPECT_STREQ("", tiny);
    // The worst case of every byte expanding never writes past the end.
    for (int len = 1; len < 40; ++len) {
        std::string in(60, '\xff');
        // The 16 bytes behind the stated length are guards: they must still be 'Z' after the call.
        // The 60 input bytes would expand to 360 characters, far more than the largest length
        // tried.
        std::vector<char> buf(len + 16, 'Z');
        xml_escape(in.c_str(), buf.data(), len);
        EXPECT_LT(strlen(buf.data()), static_cast<size_t>(len)) << len;
        for (int i = len; i < len + 16; ++i) EXPECT_EQ('Z', buf[i]) << len;
    }
}

TEST(NonAsciiEscape, OnlyHighBytesAreReferenced) {
    char out[64];
    // Markup characters and the tab pass through here, unlike in xml_escape. Only 0xE9 and 0x80
    // are turned into 233 and 128.
    non_ascii_escape("a&<\t\xe9\x80", out, sizeof(out));
    EXPECT_STREQ("a&<\t&#233;&#128;", out);
}

TEST(XmlUnescape, OnePassWithTheDecimalReferenceRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},  // one pass only
        {"&#65;", "A"},
        {"&#65;BC", "ABC"},
        {"&#321;", "A"},                  // 321 modulo 256
        {"&#65 and on; rest", "A rest"},  // skips to the first ";" anywhere
        {"&#65 no semicolon", "A no semicolon"},
        {"x&#x41;y", "x"},  // no decimal digits: a NUL ends the text
        {"x&#;y", "x"},
        {"a & b &c", "a & b &c"},
        {"&", "&"},
        {"&#", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        xml_unescape(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
        // The string form must match the char form in length as well: where a reference without
        // digits ends the text, the string has to be shortened and not just hold a NUL in the
        // middle.
        std::string s(c.in);
        xml_unescape(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
}

TEST(Strcatdup, GrowsFromNullAndAppends) {
    // Appending starts from null, so no first allocation is needed. The pointer is passed by
    // reference because growing may move the text, and the caller releases it with free().
    char* p = nullptr;
    ASSERT_EQ(0, strcatdup(p, "ab"));
    ASSERT_EQ(0, strcatdup(p, "cd"));
    EXPECT_STREQ("abcd", p);
    free(p);
}

TEST(DupElement, WrapsTheLinesInTheElementTags) {
    // The stream begins behind the opening tag, as if the caller had already read that line.
    // dup_element writes the tag anew and consumes input up to and including the closing line.
    MemFile f("  <a>1</a>\n  <b>2</b>\n</project_preferences>\nafter\n");
    char* out = nullptr;
    ASSERT_EQ(0, dup_element(f.get(), "project_preferences", &out));
    EXPECT_STREQ("<project_preferences>\n  <a>1</a>\n  <b>2</b>\n</project_preferences>\n", out);
    free(out);
    EXPECT_EQ("after\n", f.rest());

    MemFile g("<a>1</a>\n");
    out = nullptr;
    EXPECT_EQ(ERR_XML_PARSE, dup_element(g.get(), "project_preferences", &out));
    // Without a closing tag the output pointer stays null, so there is nothing for the caller to
    // free.
    EXPECT_EQ(nullptr, out);
}

TEST(DupElementContents, CollectsLinesBeforeTheEndTag) {
    MemFile f("one\ntwo\n</x>\n");
    char* out = nullptr;
    // Here the whole end tag is passed, not the bare name as for dup_element, and neither tag
    // becomes part of the result.
    ASSERT_EQ(0, dup_element_contents(f.get(), "</x>", &out));
    EXPECT_STREQ("one\ntwo\n", out);
    free(out);
    MemFile g("one\n");
    EXPECT_EQ(ERR_XML_PARSE, dup_element_contents(g.get(), "</x>", &out));
}

TEST(CopyElementContents, BufferFormsDifferOnALineThatDoesNotFit) {
    const std::string text = "12345\nabcdefghij\nxy\n</e>\nafter\n";
    // Room 10: "12345\n" (6 < 9) fits, the 11-byte line does not, "xy\n"
    // (3 < 4-1 is false) does not either.
    char out[16];
    {
        MemFile f(text);
        EXPECT_EQ(ERR_XML_PARSE, copy_element_contents(f.get(), "</e>", out, 10));
        EXPECT_STREQ("12345\n", out);
        EXPECT_EQ("after\n", f.rest());  // read on to the end tag
    }
    {
        MIOFILE m;
        m.init_buf_read(text.c_str());
        EXPECT_EQ(ERR_XML_PARSE, copy_element_contents(m, "</e>", out, 10));
        EXPECT_STREQ("12345\n", out);
        char line[64];
        ASSERT_NE(nullptr, m.fgets(line, sizeof(line)));
        EXPECT_STREQ("xy\n", line);  // stopped at the long line
    }
    {
        // With room 16 the first line needs 6 < 15 and leaves 10. The long line fails 11 < 9, then
        // "xy\n" passes 3 < 9. The error is still reported, because a line was lost.
        MemFile f(text);
        // The long line is skipped, the short one behind it still taken.
        EXPECT_EQ(ERR_XML_PARSE, copy_element_contents(f.get(), "</e>", out, 16));
        EXPECT_STREQ("12345\nxy\n", out);
    }
    {
        MIOFILE m;
        m.init_buf_read("a\nb\n</e>\n");
        EXPECT_EQ(0, copy_element_contents(m, "</e>", out, 16));
        EXPECT_STREQ("a\nb\n", out);
    }
    {
        MemFile f("a\nb\n");
        EXPECT_EQ(ERR_XML_PARSE, copy_element_contents(f.get(), "</e>", out, 16));
    }
}

TEST(CopyElementContents, StringForms) {
    MIOFILE m;
    m.init_buf_read("a\nb\n</e>\n");
    // The prefix shows that the string forms append to what is already there, so a caller who
    // wants only the contents must clear the string first, as the cases below do.
    std::string out = "pre:";
    EXPECT_EQ(0, copy_element_contents(m, "</e>", out));
    EXPECT_EQ("pre:a\nb\n", out);

    MIOFILE none;
    none.init_buf_read("a\n");
    // This form also writes a message to stderr when the end tag is missing; capturing it lets the
    // exact text be compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_XML_PARSE, copy_element_contents(none, "</e>", out));
    EXPECT_EQ("copy_element_contents(): no end tag\n", testing::internal::GetCapturedStderr());

    // The stdio string form stops right behind the tag, also at the last byte.
    MemFile f("x<y>z</e>");
    out.clear();
    EXPECT_EQ(0, copy_element_contents(f.get(), "</e>", out));
    EXPECT_EQ("x<y>z", out);
    MemFile g("x</e>tail");
    out.clear();
    EXPECT_EQ(0, copy_element_contents(g.get(), "</e>", out));
    EXPECT_EQ("tail", g.rest());
    // Input that ends inside the end tag counts as having none.
    MemFile h("x</e");
    EXPECT_EQ(ERR_XML_PARSE, copy_element_contents(h.get(), "</e>", out));
}

TEST(SkipUnrecognized, ClosingRules) {
    struct Case {
        const char* line;
        const char* rest;
        int result;
        const char* unread;  // first line left in the stream
    } cases[] = {
        {"<a>1</a>", "x\n", 0, "x\n"},
        {"<a/>", "x\n", 0, "x\n"},
        {"no tag", "x\n", ERR_XML_PARSE, "x\n"},
        {"<a", "x\n", ERR_XML_PARSE, "x\n"},
        {"<a>", "1\n</a>\nx\n", 0, "x\n"},
        {"<a>", "1\n", ERR_XML_PARSE, nullptr},
        // With attributes the closing tag includes them and is never found.
        {"<a b=\"1\">", "</a>\nx\n", ERR_XML_PARSE, nullptr},
    };
    for (const auto& c : cases) {
        char line[64];
        strcpy(line, c.line);
        MIOFILE m;
        m.init_buf_read(c.rest);
        EXPECT_EQ(c.result, skip_unrecognized(line, m)) << c.line;
        char buf[64];
        // One more read shows how far the call got. A line that is no complete tag fails without
        // touching the stream, while a search for a missing closing tag uses up everything.
        char* got = m.fgets(buf, sizeof(buf));
        if (c.unread) {
            ASSERT_NE(nullptr, got) << c.line;
            EXPECT_STREQ(c.unread, buf) << c.line;
        } else {
            EXPECT_EQ(nullptr, got) << c.line;
        }
    }
}

TEST(CopyStream, CopiesBlocksUntilAShortOne) {
    // 2065 bytes are not a multiple of 2048, so the leftover 17 bytes check that a final partial
    // block is written too.
    std::string text(2048 + 17, 'q');
    MemFile in(text);
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, copy_stream(in.get(), out));
    EXPECT_EQ(static_cast<long>(text.size()), ftell(out));
    fclose(out);
}

TEST(BufferEdits, ReplaceAndRemove) {
    // The edits run one after another on this buffer, each on the result of the one before. Its 64
    // bytes leave room for growth, such as "one" becoming "three".
    char s[64] = "<a>one</a><b>two</b>";
    EXPECT_TRUE(str_replace(s, "one", "three"));
    EXPECT_STREQ("<a>three</a><b>two</b>", s);
    EXPECT_FALSE(str_replace(s, "four", "x"));
    replace_element_contents(s, "<b>", "</b>", "2");
    EXPECT_STREQ("<a>three</a><b>2</b>", s);
    replace_element_contents(s, "<c>", "</c>", "2");
    // Both tags must be found for a replacement. Here only the opening one exists, in the call
    // before neither does, and the buffer stays as it was.
    replace_element_contents(s, "<b>", "</c>", "2");
    EXPECT_STREQ("<a>three</a><b>2</b>", s);
    EXPECT_TRUE(remove_element(s, "<a>", "</a>"));
    EXPECT_STREQ("<b>2</b>", s);
    EXPECT_FALSE(remove_element(s, "<b>", "</x>"));
    EXPECT_FALSE(remove_element(s, "<x>", "</b>"));
}

TEST(BufferEdits, TextBehindTheReplacementIsCutTo4095) {
    std::string big = "X" + std::string(5000, 't');
    std::vector<char> s(big.begin(), big.end());
    // The copied characters carry no terminator. The added zeros supply it and leave space for the
    // one byte by which "YY" is longer than "X".
    s.resize(big.size() + 16, 0);
    ASSERT_TRUE(str_replace(s.data(), "X", "YY"));
    // Of the 5000 characters behind the match 4095 survive, so the total is 4097 including the two
    // replacement characters.
    EXPECT_EQ(2u + 4095u, strlen(s.data()));
}

TEST(ExtractVenue, NamedVenueOrEverythingOutsideVenues) {
    const char* prefs =
        "<a>1</a>\n<venue name=\"home\">\n<a>2</a>\n</venue>\n<b>3</b>\n"
        "<venue name=\"work\">\n<a>4</a>\n</venue>\n<c/>";
    struct Case {
        const char* venue;
        int len;
        const char* out;
    } cases[] = {
        {"home", 256, "\n<a>2</a>\n"}, {"work", 256, "\n<a>4</a>\n"}, {"school", 256, "<a>1</a>\n\n<b>3</b>\n\n<c/>"},
        {"school", 10, "<a>1</a>\n"},  {"home", 5, "\n<a>"},
    };
    // For a name that matches no venue, the text around all venue elements is joined. The newline
    // behind each closing tag belongs to that text, which explains the blank lines. Lengths count
    // the terminator: 10 leaves the 9 characters of "<a>1</a>\n".
    for (const auto& c : cases) {
        char out[256];
        extract_venue(prefs, c.venue, out, c.len);
        EXPECT_STREQ(c.out, out) << c.venue << " " << c.len;
    }
    char out[64];
    // A venue that is never closed swallows the rest of the text, so just the part before it is
    // returned.
    extract_venue("<a/><venue name=\"x\">never closed", "y", out, sizeof(out));
    EXPECT_STREQ("<a/>", out);
}

}  // namespace
