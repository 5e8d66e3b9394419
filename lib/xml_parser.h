// XML_PARSER: the pull parser that reads every XML file and message.
//
// Not a conforming XML parser. It hands out four kinds of item, one at a
// time: tags, runs of text, comments (skipped) and CDATA sections.
// Attributes come out as raw text, entities are decoded only in string
// values, nesting is not enforced. Readers drive it:
//
//   if (!xp.parse_start("root")) -> ERR_XML_PARSE
//   while (!xp.next_item()) {
//       if (!xp.current_is_tag) -> text outside any element, go on
//       if (xp.tag_is("/root")) -> done
//       if (xp.parse_int("count", count)) continue;
//       ...
//       xp.skip_unexpected(xp.current_tag, verbose, "where");
//   }
//   -> the document ended before "</root>"
//
// A parse operation returns true only when the current tag names its
// element and it consumed the value through the closing tag; only then is
// the output written. On a name mismatch nothing is read. A false result
// after a match may still have consumed input; the parser never rewinds.
//
// Lines are counted as the parser reads, from 1, at every "\n", so that a
// reader can say on which line an item it did not take stood.
//
// Limits, all observable in what readers accept: an item read by next_item
// holds 4,095 bytes and is then cut to 246; numeric and boolean values and
// the closing tags read behind values hold 255; parse_str values len - 1;
// parse_string values 262,143; copy_element 1,023 bytes of content. A NUL
// byte ends the input, also in a file.
//
// The parser does not own the stream. A parser and its stream belong to one
// thread.
#ifndef QUERN_LIB_XML_PARSER_H
#define QUERN_LIB_XML_PARSER_H

#include <cstdio>
#include <string>

#include "lib/miofile.h"

// Results of the scanning layer.
constexpr int XML_SCAN_COMMENT = 1;   // a comment was read and skipped
constexpr int XML_SCAN_EOF = 2;       // end of input
constexpr int XML_SCAN_CDATA = 3;     // a CDATA section's content was read
constexpr int XML_SCAN_TAG = 4;       // a tag was read
constexpr int XML_SCAN_DATA = 5;      // a run of text was read
constexpr int XML_SCAN_OVERFLOW = 6;  // the item did not fit its buffer

class XML_PARSER {
public:
    // For a tag, its name: a closing tag keeps its leading "/", a
    // self-closing one ends in "/". For text, the text without surrounding
    // whitespace.
    char current_tag[4096];
    bool current_is_tag;
    // The line on which the last item next_item read began (its "<", or
    // the first byte of a text), also one that the end of the input or an
    // overflow cut short; 0 before the first item.
    int current_line;
    MIOFILE* stream;  // not owned

    explicit XML_PARSER(MIOFILE* stream);

    // Reads the next item into current_tag (and a tag's attribute text into
    // attr_buf, at most attr_len - 1 bytes, if given). True when the input
    // ended or the item did not fit: readers treat both as the end.
    bool next_item(char* attr_buf = nullptr, int attr_len = 0);

    bool tag_is(const char* name);

    // Whether the first tag, after an optional XML declaration, is `name`.
    // Leaves current_tag alone.
    bool parse_start(const char* name);

    // Entity-decoded string value (CDATA content stays as written); the
    // self-closing <name/> and the empty <name></name> give "".
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& value);

    // The whole stripped value must be the number (integers in base 0:
    // decimal, 0x hex, leading-zero octal) and in range; <name></name> gives
    // 0; <name/> does not match.
    bool parse_int(const char* name, int& value);
    bool parse_double(const char* name, double& value);
    bool parse_ulong(const char* name, unsigned long& value);
    bool parse_ulonglong(const char* name, unsigned long long& value);

    // <name/> (with or without attributes) gives true, a number its value
    // != 0; words and the empty element <name></name> are refused.
    bool parse_bool(const char* name, bool& value);

    // Skips the element whose start tag is `tag` (the current one), nested
    // elements included. A closing or self-closing tag has nothing to skip.
    // With `verbose`, logs the tag and `where` first.
    void skip_unexpected(const char* tag, bool verbose, const char* where);

    // Sets `out` to the current element as text: its
    // tag without attributes, the stripped raw content and the closing tag.
    // 0, or ERR_XML_PARSE for a closing tag, content over 1,023 bytes or
    // the end of input (then `out` holds only the opening tag).
    int copy_element(std::string& out);

    // Scanning layer. Each returns an XML_SCAN_* result (parse_str_aux a
    // bool) and leaves its buffers NUL-terminated.
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    int scan_tag(char* tag_buf, int tag_len, char* attr_buf, int attr_len);
    int scan_comment();
    int scan_cdata(char* buf, int len);
    bool parse_str_aux(const char* name, char* buf, int len);

private:
    int line_ = 1;       // line of the next byte to read
    int item_line_ = 0;  // where get_aux's item began; 0 when it began none

    // Every byte the parser reads comes through here, so it counts the
    // lines. A NUL ends the input: it is pushed back, so every later read
    // ends there too. The one byte the parser pushes back otherwise is a
    // "<", never a line break, so no count is ever taken back.
    int get_char() {
        int c = stream->read_char();
        if (c == 0) {
            stream->_ungetc(c);
            return EOF;
        }
        line_ += (c == '\n');
        return c;
    }

    // Reads the closing tag behind a value into a work buffer: true when
    // it is "/" + name. Sets current_is_tag from what was read.
    bool closing_tag_is(const char* name);
    // The part shared by the numeric and boolean operations: reads the
    // value item and its closing tag. `convert` parses the text (false
    // refuses it); the empty element <name></name> gives 0 when
    // `empty_is_zero`, else false (its closing tag consumed either way).
    template <typename T, typename Convert>
    bool parse_number(const char* name, T& value, Convert convert, bool empty_is_zero);
};

#endif
