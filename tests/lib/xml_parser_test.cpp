// The pull parser: the item scanner and every typed operation.
#include "lib/xml_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/miofile.h"

namespace {

// A parser over an in-memory text that it keeps alive.
struct Doc {
    // Members are built in declaration order, so the text and the stream exist before the parser
    // gets the stream's address. The stream is given a pointer into text, so text must not change,
    // and a Doc must not be copied or moved, while the parser reads.
    explicit Doc(std::string t) : text(std::move(t)), xp(&mf) { mf.init_buf_read(text.c_str()); }
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;

    // next_item, expected to give a tag.
    void open(const char* tag) {
        // next_item returns true at the end of the input, so false means that an item was read. A
        // failed ASSERT leaves this helper alone; the calling test goes on.
        ASSERT_FALSE(xp.next_item()) << text;
        ASSERT_TRUE(xp.current_is_tag) << text;
        ASSERT_STREQ(tag, xp.current_tag) << text;
    }
    // What is left after an operation: the next item, or END.
    std::string next() {
        if (xp.next_item()) return "END";
        // The prefix keeps a tag and a text of the same bytes apart: "T:b" is <b>, "D:b" is the
        // text b.
        return (xp.current_is_tag ? "T:" : "D:") + std::string(xp.current_tag);
    }
};

// Every item of `text` as "T:name|attrs" or "D:text", then "END".
std::vector<std::string> items(XML_PARSER& xp, int attr_len = 64) {
    std::vector<std::string> out;
    // The bound stops a parser that never reports the end. The result then lacks "END", and the
    // comparison fails instead of the test hanging.
    for (int i = 0; i < 20; ++i) {
        // Refilled for each item, so a tag without attributes has to write an empty string;
        // otherwise "unset" would show up in the result.
        char attr[256] = "unset";
        // attr_len may be smaller than the array, to test truncation, but must not exceed its 256
        // bytes.
        if (xp.next_item(attr, attr_len)) {
            out.push_back("END");
            break;
        }
        if (xp.current_is_tag) {
            out.push_back("T:" + std::string(xp.current_tag) + "|" + attr);
        } else {
            out.push_back("D:" + std::string(xp.current_tag));
        }
    }
    return out;
}

std::vector<std::string> items_of(const std::string& text, int attr_len = 64) {
    Doc d(text);
    return items(d.xp, attr_len);
}

using Items = std::vector<std::string>;

// A tag's name ends at the first blank, so "< a>" has an empty name and "a" as its attributes.
// Text and CDATA lose the blanks at both ends and keep those inside. Comments give no item. Text
// counts only when another "<" follows it; if the input ends first, the result is END.
TEST(XmlScanner, ItemsOfEachKind) {
    struct Case {
        const char* in;
        Items out;
    } cases[] = {
        {"<a>text</a>", {"T:a|", "D:text", "T:/a|", "END"}},
        {"  <a>\n  spaced  text \n</a>", {"T:a|", "D:spaced  text", "T:/a|", "END"}},
        {"<a x=\"1\" y='2'/>", {"T:a/|x=\"1\" y='2'", "END"}},
        {"<a x=\"p/q\">", {"T:a/|x=\"pq\"", "END"}},             // a "/" anywhere goes to the tag
        {"<a  x=1\ty=2 >", {"T:a| x=1\ty=2 ", "END"}},           // only the first blank is dropped
        {"<a b='>'><n/>", {"T:a|b='", "D:'>", "T:n/|", "END"}},  // quotes do not protect ">"
        {"< a>", {"T:|a", "END"}},
        // Only parse_start skips a declaration; to next_item it is a tag.
        {"<?xml version=\"1.0\"?><a>", {"T:?xml|version=\"1.0\"?", "T:a|", "END"}},
        {"<!-- c -- > --><b>", {"T:b|", "END"}},
        {"<!-->x--><b>", {"T:b|", "END"}},  // "<!-->" does not close the comment
        {"<!---->x", {"END"}},              // text that runs to the end is dropped
        {"<a><!-- in a value --></a>", {"T:a|", "T:/a|", "END"}},
        {"<![CDATA[ <a> & ]]><b>", {"D:<a> &", "T:b|", "END"}},
        {"<![CDATA[x]>]]]><b>", {"D:x]>]", "T:b|", "END"}},
        {"<a>unterminated text", {"T:a|", "END"}},
        {"<a", {"END"}},
        {"<!-- never closed", {"END"}},
        {"<![CDATA[ never closed ]]", {"END"}},
        {"", {"END"}},
        {"   \n\t ", {"END"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, items_of(c.in)) << c.in;
}

// Two limits apply in turn. An item has to fit the scan room of 4,095 bytes, or next_item reports
// the end; what fits is then cut to 246 bytes in current_tag, without an error.
TEST(XmlScanner, Limits) {
    // A tag name of 300 bytes is cut to 246.
    EXPECT_EQ((Items{"T:" + std::string(246, 'n') + "|", "END"}), items_of("<" + std::string(300, 'n') + ">"));
    // 4,095 bytes of text fit; one more makes next_item report the end.
    EXPECT_EQ((Items{"D:" + std::string(246, 't'), "T:a|", "END"}), items_of(std::string(4095, 't') + "<a>"));
    EXPECT_EQ((Items{"END"}), items_of(std::string(4096, 't') + "<a>"));
    // Tags share the scan room with text: a name of 4,096 bytes ends the scan, where the 300-byte
    // name above was merely cut.
    EXPECT_EQ((Items{"END"}), items_of("<" + std::string(4096, 'n') + ">"));
    // Attribute text beyond its buffer is dropped without error.
    EXPECT_EQ((Items{"T:a|xxx", "END"}), items_of("<a " + std::string(5000, 'x') + ">", 4));
    // A CDATA section too long for its room loses its terminator: the scan
    // then runs to the end of the input.
    EXPECT_EQ((Items{"END"}), items_of("<![CDATA[" + std::string(5000, 'c') + "]]><a>"));
    // With 4,084 bytes the section still finds its terminator, so the tag after it is read as
    // usual; just the kept text is cut to 246.
    EXPECT_EQ((Items{"D:" + std::string(246, 'c'), "T:a|", "END"}),
              items_of("<![CDATA[" + std::string(4084, 'c') + "]]><a>"));
}

TEST(XmlScanner, OneMegabyteTextRun) {
    std::string big(1 << 20, 'x');
    Doc d("<a>" + big + "</a><b/>");
    d.open("a");
    // True here means that the run overflowed the scan room, not that the input is used up. A
    // caller cannot tell the two apart from the return value.
    EXPECT_TRUE(d.xp.next_item());
    // The overflow leaves the rest of the run in the stream: skipping the
    // element from there still finds its end.
    d.xp.skip_unexpected("a", false, "test");
    // The skip consumed the rest of the run and </a>, so the sibling element is next.
    EXPECT_EQ("T:b/", d.next());
}

TEST(XmlScanner, NulByteInAFileEndsTheInput) {
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    const char text[] = "<a>1</a>\0<b>2</b>";
    // sizeof counts the whole array, bytes after the inner NUL included, and 1 is taken off for
    // the literal's own terminator. strlen would stop at the inner NUL and leave <b> out of the
    // file.
    fwrite(text, 1, sizeof(text) - 1, f);
    // Between writing and reading the same stream C requires a reposition; this one also goes back
    // to the first byte.
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    EXPECT_EQ((Items{"T:a|", "D:1", "T:/a|", "END"}), items(xp));
    EXPECT_TRUE(xp.next_item());  // and it stays ended
    fclose(f);
}

// Every item of `text` as "line:T:name" or "line:D:text", then the line
// current_line holds at the end.
std::vector<std::string> item_lines(XML_PARSER& xp) {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i) {
        bool end = xp.next_item();
        // Read straight after the call, also at the end of the input. There the count stays on the
        // line of the last item, or moves to the line where an item that was cut short began.
        std::string line = std::to_string(xp.current_line);
        if (end) {
            out.push_back(line + ":END");
            break;
        }
        out.push_back(line + (xp.current_is_tag ? ":T:" : ":D:") + xp.current_tag);
    }
    return out;
}

TEST(XmlScanner, ItemsKnowTheirLines) {
    struct Case {
        std::string in;
        Items out;
    } cases[] = {
        {"<a>x</a>", {"1:T:a", "1:D:x", "1:T:/a", "1:END"}},
        {"\n\n  <a>\n  two\n  lines\n</a>\n", {"3:T:a", "4:D:two\n  lines", "6:T:/a", "6:END"}},
        {"\r\n<a>\r\n</a>", {"2:T:a", "3:T:/a", "3:END"}},  // a CR counts for nothing
        // Comments, CDATA and the tag's own bytes are counted, but a comment
        // begins no item.
        {"<!--\n\n-->\n<a\n b='1'\n>\n<![CDATA[\n]]>\n<b/>", {"4:T:a", "7:D:", "9:T:b/", "9:END"}},
        {"<a/><!--\n\n never closed", {"1:T:a/", "1:END"}},
        // An item cut short by the end or by its room keeps its own line.
        {"<a/>\n\n<b", {"1:T:a/", "3:END"}},
        {"<a/>\nxx\n\nunterminated", {"1:T:a/", "2:END"}},
        {"<a/>\n\n" + std::string(5000, 'n') + "<b>", {"1:T:a/", "3:END"}},
        {"", {"0:END"}},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        EXPECT_EQ(c.out, item_lines(d.xp)) << c.in;
    }
}

TEST(XmlScanner, ValuesAndSkipsAreCountedIn) {
    // What a typed operation, a skip or a copy consumes still moves the
    // count, so the item after it has its true line, from a file as from
    // memory.
    const std::string text = "<r>\n<s>one\ntwo</s>\n<i>\n7\n</i>\n<u><v>\n</v>\n</u>\n<c>\nx\n</c>\n<last/>\n";
    // One walk serves both sources, so memory and file have to give the same counts. A failed
    // ASSERT ends the walk but not the test around it.
    auto walk = [](XML_PARSER& xp) {
        ASSERT_FALSE(xp.next_item());
        ASSERT_FALSE(xp.next_item());
        std::string s;
        EXPECT_TRUE(xp.parse_string("s", s));
        ASSERT_FALSE(xp.next_item());
        EXPECT_EQ(4, xp.current_line);
        int i = 0;
        EXPECT_TRUE(xp.parse_int("i", i));
        ASSERT_FALSE(xp.next_item());
        EXPECT_EQ(7, xp.current_line);
        xp.skip_unexpected("u", false, "test");
        ASSERT_FALSE(xp.next_item());
        EXPECT_STREQ("c", xp.current_tag);
        EXPECT_EQ(10, xp.current_line);
        std::string copy;
        EXPECT_EQ(0, xp.copy_element(copy));
        ASSERT_FALSE(xp.next_item());
        EXPECT_STREQ("last/", xp.current_tag);
        EXPECT_EQ(13, xp.current_line);
    };
    Doc mem(text);
    walk(mem.xp);
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    fputs(text.c_str(), f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER from_file(&mf);
    walk(from_file);
    fclose(f);
}

// The root's opening tag has to be the first item after at most one declaration. Comments are no
// items, so they may come before it. <root/> is refused because the scanner names it "root/".
TEST(XmlParseStart, RootAfterAnOptionalDeclaration) {
    struct Case {
        const char* in;
        bool ok;
    } cases[] = {
        {"<root>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>", true},
        {"<!-- note -->\n<root>", true},
        {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><root>", false},  // only one is skipped
        {"<other>", false},
        {"text<root>", false},
        {"<?xml version=\"1.0\"?>text", false},
        {"", false},
        {"<?xml version=\"1.0\"?>", false},
        {"<root/>", false},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        EXPECT_EQ(c.ok, d.xp.parse_start("root")) << c.in;
        // current_tag is empty after success and failure alike, so a caller has to call next_item
        // before it looks at a tag.
        EXPECT_STREQ("", d.xp.current_tag) << c.in;
    }
}

// One typed operation on the first element of a document.
struct OpCase {
    std::string in;
    bool ok;
    std::string value;  // printed form of the value when ok
    std::string after;  // next item after the operation
};

// Reads the opening tag first, because the typed operations work on the current tag, then runs op
// and looks at the next item. That last check matters as much as the value: it fixes how far the
// stream has moved after a success and after each kind of refusal, which a reader needs to know to
// go on. When ok is false, the row's value is not used.
template <typename Op>
void run_cases(const char* what, const std::vector<OpCase>& cases, Op op) {
    for (const auto& c : cases) {
        Doc d(c.in);
        ASSERT_FALSE(d.xp.next_item()) << c.in;
        std::string value = "untouched";
        EXPECT_EQ(c.ok, op(d.xp, value)) << what << " " << c.in;
        EXPECT_EQ(c.ok ? c.value : "untouched", value) << what << " " << c.in;
        EXPECT_EQ(c.after, d.next()) << what << " " << c.in;
    }
}

// The prefix picks the base, so 010 is 8 and 0x1F is 31, and an empty element is 0. Refusals
// differ in what they consume: after a bad number </v> is still to come, while a wrong closing tag
// or an inner tag has been read already. Of 300 digits, 255 are kept and one is lost, which leaves
// 44 as the next text.
TEST(XmlTypedParse, Int) {
    run_cases("parse_int",
              {
                  {"<v>12</v><n/>", true, "12", "T:n/"},
                  {"<v> 12 </v><n/>", true, "12", "T:n/"},
                  {"<v>-5</v><n/>", true, "-5", "T:n/"},
                  {"<v>0x1F</v><n/>", true, "31", "T:n/"},
                  {"<v>010</v><n/>", true, "8", "T:n/"},
                  {"<v></v><n/>", true, "0", "T:n/"},
                  {"<v><![CDATA[7]]></v><n/>", true, "7", "T:n/"},
                  {"<v>12<!-- unit --></v><n/>", true, "12", "T:n/"},
                  {"<v>12abc</v><n/>", false, "", "T:/v"},
                  {"<v>1 2</v><n/>", false, "", "T:/v"},
                  {"<v>2147483648</v><n/>", false, "", "T:/v"},
                  {"<v>-2147483649</v><n/>", false, "", "T:/v"},
                  {"<v>12</w><n/>", false, "", "T:n/"},
                  {"<v>12<n/>", false, "", "END"},
                  {"<v><n/></v>", false, "", "T:/v"},
                  {"<v/><n/>", false, "", "T:n/"},  // no self-closing form: nothing read
                  {"<w>1</w>", false, "", "D:1"},
                  {"<v>12", false, "", "END"},
                  // 255 bytes fit, the 256th is lost, the rest is left in the stream.
                  {"<v>" + std::string(300, '1') + "</v>", false, "", "D:" + std::string(44, '1')},
              },
              [](XML_PARSER& xp, std::string& out) {
                  // When the current tag is not "v", nothing is read, so a caller can try the next
                  // operation on the same tag.
                  int v = 0;
                  if (!xp.parse_int("v", v)) return false;
                  out = std::to_string(v);
                  return true;
              });
}

TEST(XmlTypedParse, UnsignedAndDouble) {
    // The first row is 2^64 - 1, so this table needs an unsigned long of 64 bits; one more is
    // refused rather than wrapped or clamped.
    run_cases("parse_ulong",
              {
                  {"<v>18446744073709551615</v>", true, "18446744073709551615", "END"},
                  {"<v>18446744073709551616</v>", false, "", "T:/v"},
                  {"<v></v>", true, "0", "END"},
              },
              [](XML_PARSER& xp, std::string& out) {
                  // Starting at 1 shows that the empty element really stores a 0.
                  unsigned long v = 1;
                  if (!xp.parse_ulong("v", v)) return false;
                  out = std::to_string(v);
                  return true;
              });
    run_cases("parse_ulonglong",
              {
                  {"<v>0x10</v>", true, "16", "END"},
                  {"<v>18446744073709551616</v>", false, "", "T:/v"},
                  {"<v>x</v>", false, "", "T:/v"},
              },
              [](XML_PARSER& xp, std::string& out) {
                  unsigned long long v = 1;
                  if (!xp.parse_ulonglong("v", v)) return false;
                  out = std::to_string(v);
                  return true;
              });
    // std::to_string prints six decimals, hence "1500.000000". 1e999 is beyond the range of a
    // double and is refused instead of becoming infinity.
    run_cases("parse_double",
              {
                  {"<v>1.5e3</v>", true, "1500.000000", "END"},
                  {"<v> -0.25 </v>", true, "-0.250000", "END"},
                  {"<v></v>", true, "0.000000", "END"},
                  {"<v>1e999</v>", false, "", "T:/v"},
                  {"<v>1.5x</v>", false, "", "T:/v"},
                  {"<v/>", false, "", "END"},
              },
              [](XML_PARSER& xp, std::string& out) {
                  double v = 1;
                  if (!xp.parse_double("v", v)) return false;
                  out = std::to_string(v);
                  return true;
              });
}

// The self-closing form means true, with or without attributes. Otherwise the content has to be a
// number, and one that is not zero is true; words such as "true" are refused. Unlike parse_int, an
// empty element is an error here and not 0.
TEST(XmlTypedParse, Bool) {
    run_cases("parse_bool",
              {
                  {"<v/><n/>", true, "1", "T:n/"},
                  {"<v a=\"1\"/><n/>", true, "1", "T:n/"},
                  {"<v>0</v><n/>", true, "0", "T:n/"},
                  {"<v>2</v><n/>", true, "1", "T:n/"},
                  {"<v> 0x0 </v><n/>", true, "0", "T:n/"},
                  {"<v>true</v><n/>", false, "", "T:/v"},
                  {"<v>yes</v><n/>", false, "", "T:/v"},
                  {"<v></v><n/>", false, "", "T:n/"},  // refused, closing tag consumed
                  {"<v>1</w><n/>", false, "", "T:n/"},
                  {"<w>1</w>", false, "", "D:1"},
              },
              [](XML_PARSER& xp, std::string& out) {
                  bool v = false;
                  if (!xp.parse_bool("v", v)) return false;
                  out = v ? "1" : "0";
                  return true;
              });
}

// Blanks at both ends are dropped and entities are decoded, but inside CDATA "&amp;" stays as
// written. Both <v/> and <v></v> give an empty string and count as success.
TEST(XmlTypedParse, Str) {
    run_cases("parse_str",
              {
                  {"<v>plain</v><n/>", true, "plain", "T:n/"},
                  {"<v>  a b  </v><n/>", true, "a b", "T:n/"},
                  {"<v>a &amp; b &lt;c&gt;</v><n/>", true, "a & b <c>", "T:n/"},
                  {"<v><![CDATA[a &amp; <b>]]></v><n/>", true, "a &amp; <b>", "T:n/"},
                  {"<v/><n/>", true, "", "T:n/"},
                  {"<v x='1'/><n/>", true, "", "T:n/"},
                  {"<v></v><n/>", true, "", "T:n/"},
                  {"<v>x<!-- c --></v><n/>", true, "x", "T:n/"},
                  {"<v><n/></v>", false, "", "T:/v"},  // the other tag is consumed
                  {"<v>x</w><n/>", false, "", "T:n/"},
                  {"<v>x", false, "", "END"},
                  // 31 bytes fit the 32-byte buffer; one more overflows, the rest stays.
                  {"<v>" + std::string(31, 'd') + "</v><n/>", true, std::string(31, 'd'), "T:n/"},
                  {"<v>" + std::string(31, 'd') + "XY</v><n/>", false, "", "D:Y"},
                  {"<w>x</w>", false, "", "D:x"},
              },
              [](XML_PARSER& xp, std::string& out) {
                  // 31 characters and the NUL fill this buffer. In the overflow row the 32nd
                  // character, X, is read and lost, so the next item starts at Y.
                  char buf[32] = "old";
                  bool ok = xp.parse_str("v", buf, sizeof(buf));
                  if (ok) {
                      out = buf;
                  } else {
                      EXPECT_STREQ("old", buf);  // written only on success
                  }
                  return ok;
              });
}

TEST(XmlTypedParse, StringHoldsLargeValues) {
    // Far more than the 4,095 bytes next_item can hold, so the value must not depend on the
    // scanner's room.
    std::string big(200000, 'v');
    run_cases("parse_string",
              {
                  {"<v>x &amp; y</v>", true, "x & y", "END"},
                  {"<v/>", true, "", "END"},
                  {"<v></v>", true, "", "END"},
                  {"<v>x</w>", false, "", "END"},
                  {"<v>" + big + "</v><n/>", true, big, "T:n/"},
              },
              [](XML_PARSER& xp, std::string& out) {
                  std::string v = "old";
                  // A refused value leaves the caller's string as it was, so a default set
                  // beforehand survives.
                  if (!xp.parse_string("v", v)) {
                      EXPECT_EQ("old", v);
                      return false;
                  }
                  out = v;
                  return true;
              });
}

TEST(XmlTypedParse, OverflowLeavesTheElementToSkip) {
    Doc d("<v>" + std::string(600, 'x') + "</v><n/>");
    d.open("v");
    int i = 7;
    EXPECT_FALSE(d.xp.parse_int("v", i));
    EXPECT_EQ(7, i);
    // The failed operation keeps the element's name in current_tag, which is what lets the caller
    // pass it on to skip_unexpected. Of the 600 bytes, 256 are gone; the skip consumes the other
    // 344 and </v>.
    EXPECT_STREQ("v", d.xp.current_tag);
    d.xp.skip_unexpected(d.xp.current_tag, false, "test");
    EXPECT_EQ("T:n/", d.next());
}

// The skip counts inner elements and stops at the closing tag that matches the given name at the
// outer level. Inside an open <b>, </a> does not close the outer element, so the third row runs to
// the end. A name with a slash at its start or end has no content, and nothing is consumed.
TEST(XmlSkipUnexpected, SkipsNestedElementsWhole) {
    struct Case {
        const char* in;
        const char* tag;
        const char* after;
    } cases[] = {
        {"x<a>y</a><b/>z<c>w</c></a><n/>", "a", "T:n/"},
        {"<!-- </a> --><![CDATA[</a>]]></a><n/>", "a", "T:n/"},  // comments and CDATA are consumed
        {"<b></a><n/>", "a", "END"},                             // an unclosed inner element swallows the rest
        {"x<n/>", "a/", "D:x"},
        {"x<n/>", "/a", "D:x"},
        {"x</b>", "a", "END"},
    };
    // The texts begin where the stream stands once the opening tag has been read, so no next_item
    // comes before the skip.
    for (const auto& c : cases) {
        Doc d(c.in);
        d.xp.skip_unexpected(c.tag, false, "test");
        EXPECT_EQ(c.after, d.next()) << c.in;
    }
    Doc d("x<n/>");
    // The capture has to start before the call, since the message goes straight to stderr. The
    // true argument turns the message on; the rows above pass false.
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected("/b", true, "job file");
    EXPECT_EQ("Unrecognized XML tag '</b>' in job file; skipping\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ("D:x", d.next());
}

TEST(XmlSkipUnexpected, DeepNestingDoesNotExhaustTheStack) {
    std::string text;
    // With one stack frame for each level, 200,000 open elements could exhaust the stack, so the
    // skip has to keep its depth in some other way. None of them is closed, so the skip reads to
    // the end and takes <n/> with it.
    for (int i = 0; i < 200000; ++i) text += "<a>";
    text += "<n/>";
    Doc d(text);
    d.xp.skip_unexpected("a", false, "test");
    EXPECT_TRUE(d.xp.next_item());
}

// The content is copied as written, with inner attributes and comments, but blanks next to the
// outer tags are dropped. Nesting is not counted: with an <e> inside <e>, the copy ends at the
// inner </e> and the outer one is left in the stream.
TEST(XmlCopyElement, CopiesRawContent) {
    struct Case {
        const char* in;
        const char* tag;  // current tag after next_item
        int result;
        const char* out;
        const char* after;
    } cases[] = {
        {"<e>  <x a='1'>1</x> <!-- c --> </e><n/>", "e", 0, "<e><x a='1'>1</x> <!-- c --></e>", "T:n/"},
        {"<e a='1'>x</e><n/>", "e", 0, "<e>x</e>", "T:n/"},      // attributes are not reproduced
        {"<e><e>x</e></e><n/>", "e", 0, "<e><e>x</e>", "T:/e"},  // the first closing tag ends it
        {"<e/><n/>", "e/", 0, "<e/>", "T:n/"},
        {"</e><n/>", "/e", ERR_XML_PARSE, "unchanged", "T:n/"},
        {"<e>never closed", "e", ERR_XML_PARSE, "<e>", "END"},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        d.open(c.tag);
        // The marker tells the two failures apart. A closing tag is refused before out is touched,
        // while an element that is never closed has already replaced it with "<e>". So out is
        // usable only when the result is 0.
        std::string out = "unchanged";
        EXPECT_EQ(c.result, d.xp.copy_element(out)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
        EXPECT_EQ(c.after, d.next()) << c.in;
    }
}

TEST(XmlCopyElement, ContentLimit) {
    // 1,023 bytes including the closing tag fit; one more does not.
    std::string fits(1023 - 4, 'c');
    // 1,019 content bytes and the 4 of "</e>" make 1,023. The opening tag does not count towards
    // the limit.
    Doc ok("<e>" + fits + "</e>");
    ok.open("e");
    std::string out;
    EXPECT_EQ(0, ok.xp.copy_element(out));
    EXPECT_EQ("<e>" + fits + "</e>", out);

    Doc big("<e>" + fits + "c</e>");
    big.open("e");
    EXPECT_EQ(ERR_XML_PARSE, big.xp.copy_element(out));
    // The failed call has replaced the complete copy from above with the bare opening tag.
    EXPECT_EQ("<e>", out);
}

// The way the record readers drive the parser, over a file.
TEST(XmlReaderLoop, ReadsADocumentFromAFile) {
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    fputs(
        "<?xml version=\"1.0\"?>\n<vbox_job>\n  <memory_size_mb>2048</memory_size_mb>\n"
        "  <os_name>Linux26_64</os_name>\n  <enable_network/>\n  <unknown><x>1</x></unknown>\n"
        "  stray text\n  <job_duration>86400.5</job_duration>\n</vbox_job>\n",
        f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Passes the declaration and the root's opening tag, so the loop starts with the root's first
    // child.
    ASSERT_TRUE(xp.parse_start("vbox_job"));
    int memory = 0;
    char os[64] = "";
    bool network = false;
    double duration = 0;
    std::vector<std::string> skipped, stray;
    bool complete = false;
    // Leaving the loop through this condition means that the input ended, or an item overflowed,
    // before </vbox_job>. The complete flag tells that apart from a full read.
    while (!xp.next_item()) {
        // current_tag holds the bytes of text as well as tag names, so text is set aside before
        // names are compared.
        if (!xp.current_is_tag) {
            stray.push_back(xp.current_tag);
            continue;
        }
        if (xp.tag_is("/vbox_job")) {
            complete = true;
            break;
        }
        // An operation that does not find its own name returns false without reading, so the chain
        // can try one after another on the same tag. What none of them takes falls through to the
        // skip.
        if (xp.parse_int("memory_size_mb", memory)) continue;
        if (xp.parse_str("os_name", os, sizeof(os))) continue;
        if (xp.parse_bool("enable_network", network)) continue;
        if (xp.parse_double("job_duration", duration)) continue;
        // The name is copied before the skip, which moves the parser on past the element.
        skipped.push_back(xp.current_tag);
        xp.skip_unexpected(xp.current_tag, false, "test");
    }
    fclose(f);
    EXPECT_TRUE(complete);
    EXPECT_EQ(2048, memory);
    EXPECT_STREQ("Linux26_64", os);
    EXPECT_TRUE(network);
    EXPECT_DOUBLE_EQ(86400.5, duration);
    // The inner <x> is not listed, because the skip took <unknown> as a whole.
    EXPECT_EQ(std::vector<std::string>{"unknown"}, skipped);
    EXPECT_EQ(std::vector<std::string>{"stray text"}, stray);
}

}  // namespace
