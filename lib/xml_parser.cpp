// The XML pull parser; see lib/xml_parser.h.
#include "lib/xml_parser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/str_util.h"

namespace {

// Room of the item work buffers: parse_start's item, values of the numeric
// and boolean operations, closing tags behind values, skip_unexpected's tags.
constexpr int WORK_LEN = 256;
// next_item keeps at most this many bytes of an item.
constexpr size_t ITEM_CUT = 246;
// parse_string's temporary value buffer.
constexpr size_t STRING_VALUE_LEN = 262144;
// copy_element's raw buffer.
constexpr int COPY_LEN = 1024;
// The comment look-back window: when it reaches WINDOW_FULL bytes the
// oldest WINDOW_DROP are dropped.
constexpr int WINDOW_FULL = 33;
constexpr int WINDOW_DROP = 16;
// parse_str reads values through a stack buffer up to this size, through
// the heap above it, so that `buf` is written only on success.
constexpr int STACK_VALUE_LEN = 4096;

const char CDATA_MARK[] = "![CDATA[";
constexpr int CDATA_MARK_LEN = sizeof(CDATA_MARK) - 1;

bool is_eof_or_overflow(int r) {
    return r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW;
}

// "/" + name.
bool is_closing(const char* tag, const char* name) {
    return tag[0] == '/' && !strcmp(tag + 1, name);
}

// name + "/".
bool is_self_closing(const char* tag, const char* name) {
    size_t n = strlen(name);
    return !strncmp(tag, name, n) && tag[n] == '/' && tag[n + 1] == 0;
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* s) : current_is_tag(false), current_line(0), stream(s) {
    current_tag[0] = 0;
}

int XML_PARSER::scan_comment() {
    char window[WINDOW_FULL + 1];
    int n = 0;
    for (;;) {
        int c = get_char();
        if (c == EOF) return XML_SCAN_EOF;
        window[n++] = static_cast<char>(c);
        window[n] = 0;
        // An earlier "-->" would have ended the scan already, so only the
        // window's tail can hold a new one.
        if (n >= 3 && !memcmp(window + n - 3, "-->", 3)) return XML_SCAN_COMMENT;
        if (n == WINDOW_FULL) {
            memmove(window, window + WINDOW_DROP, n - WINDOW_DROP + 1);
            n -= WINDOW_DROP;
        }
    }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
    int n = 0;
    if (len > 0) buf[0] = 0;
    for (;;) {
        int c = get_char();
        if (c == EOF) return XML_SCAN_EOF;
        // Once the room is used up the text no longer changes, so a
        // terminator that did not fit is never found.
        if (n < len - 1) {
            buf[n++] = static_cast<char>(c);
            buf[n] = 0;
            if (c == '>' && n >= 3 && !memcmp(buf + n - 3, "]]>", 3)) {
                buf[n - 3] = 0;
                return XML_SCAN_CDATA;
            }
        }
    }
}

int XML_PARSER::scan_tag(char* tag_buf, int tag_len, char* attr_buf, int attr_len) {
    if (tag_len < 1) return XML_SCAN_OVERFLOW;
    if (attr_buf && attr_len < 1) attr_buf = nullptr;
    int n = 0;   // bytes in tag_buf
    int na = 0;  // bytes in attr_buf
    // Until the first whitespace every byte belongs to the name; after it,
    // to the attributes, except "/", which always goes to the tag (so
    // <name a="v"/> gives "name/"). Whitespace never reaches the tag.
    bool after_name = false;
    bool bang = false;  // the tag began with "!"
    int r;
    for (;;) {
        int c = get_char();
        if (c == EOF) {
            r = XML_SCAN_EOF;
            break;
        }
        if (c == '>') {
            // Also inside a quoted attribute value: quotes are not tracked.
            r = XML_SCAN_TAG;
            break;
        }
        if (!after_name && is_ascii_space(c)) {
            after_name = true;  // this first blank is not copied
            continue;
        }
        if (!after_name || c == '/') {
            if (n >= tag_len - 1) {
                r = XML_SCAN_OVERFLOW;
                break;
            }
            tag_buf[n++] = static_cast<char>(c);
            // Only bytes read before any whitespace can form these marks,
            // and both begin with "!": testing that first keeps the wide
            // compare (which stalls right behind the byte stores) off
            // ordinary tags.
            if (n == 1) bang = (c == '!');
            if (bang && !after_name && n == 3 && !memcmp(tag_buf, "!--", 3)) {
                tag_buf[0] = 0;
                return scan_comment();
            }
            if (bang && !after_name && n == CDATA_MARK_LEN && !memcmp(tag_buf, CDATA_MARK, CDATA_MARK_LEN)) {
                return scan_cdata(tag_buf, tag_len - CDATA_MARK_LEN);
            }
        } else if (attr_buf && na < attr_len - 1) {
            attr_buf[na++] = static_cast<char>(c);
        }
    }
    tag_buf[n] = 0;
    if (attr_buf) attr_buf[na] = 0;
    return r;
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    item_line_ = 0;
    if (len < 1) return XML_SCAN_OVERFLOW;
    buf[0] = 0;
    if (len < 2) return XML_SCAN_OVERFLOW;
    for (;;) {
        int c = get_char();
        if (c == EOF) return XML_SCAN_EOF;
        if (is_ascii_space(c)) continue;
        // The byte just read began the item; a line break before it has
        // been counted already.
        item_line_ = line_;
        if (c == '<') {
            int r = scan_tag(buf, len, attr_buf, attr_len);
            if (r == XML_SCAN_COMMENT) {
                item_line_ = 0;  // a comment is no item
                continue;
            }
            // A tag holds no whitespace (the scanner never stores it
            // there); CDATA content may.
            if (r == XML_SCAN_CDATA) strip_whitespace(buf);
            return r;
        }
        // A run of text. It starts with a non-blank, so only its end needs
        // stripping.
        int n = 0;
        buf[n++] = static_cast<char>(c);
        for (;;) {
            c = get_char();
            if (c == '<') {
                stream->_ungetc(c);
                break;
            }
            if (c == EOF) {
                buf[0] = 0;  // an unterminated text run is dropped
                return XML_SCAN_EOF;
            }
            if (n >= len - 1) {
                buf[n] = 0;
                return XML_SCAN_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        }
        while (n > 0 && is_ascii_space(static_cast<unsigned char>(buf[n - 1]))) --n;
        buf[n] = 0;
        return XML_SCAN_DATA;
    }
}

bool XML_PARSER::next_item(char* attr_buf, int attr_len) {
    int r = get_aux(current_tag, sizeof(current_tag), attr_buf, attr_len);
    if (item_line_) current_line = item_line_;
    if (is_eof_or_overflow(r)) return true;
    current_is_tag = (r == XML_SCAN_TAG);
    // Cuts a longer item; for a shorter one the byte lies behind its NUL.
    current_tag[ITEM_CUT] = 0;
    return false;
}

bool XML_PARSER::tag_is(const char* name) {
    return !strcmp(current_tag, name);
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[WORK_LEN];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (is_eof_or_overflow(r)) return false;
    current_is_tag = (r == XML_SCAN_TAG);
    if (!current_is_tag) return false;
    if (strstr(buf, "?xml")) {
        r = get_aux(buf, sizeof(buf), nullptr, 0);
        if (is_eof_or_overflow(r)) return false;
        current_is_tag = (r == XML_SCAN_TAG);
        if (!current_is_tag) return false;
    }
    return !strcmp(buf, name);
}

bool XML_PARSER::closing_tag_is(const char* name) {
    char buf[WORK_LEN];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (is_eof_or_overflow(r)) return false;
    current_is_tag = (r == XML_SCAN_TAG);
    return current_is_tag && is_closing(buf, name);
}

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    int r = get_aux(buf, len, nullptr, 0);
    if (is_eof_or_overflow(r)) return false;
    if (r == XML_SCAN_TAG) {
        if (!is_closing(buf, name)) return false;
        buf[0] = 0;
        return true;
    }
    if (!closing_tag_is(name)) return false;
    if (r != XML_SCAN_CDATA) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (len <= 0) return false;
    if (is_self_closing(current_tag, name)) {
        buf[0] = 0;
        return true;
    }
    if (!tag_is(name)) return false;
    char local[STACK_VALUE_LEN];
    char* tmp = local;
    if (len > STACK_VALUE_LEN) {
        tmp = static_cast<char*>(malloc(len));
        if (!tmp) {
            fprintf(stderr, "XML_PARSER::parse_str(): malloc() failed\n");
            return false;
        }
    }
    bool ok = parse_str_aux(name, tmp, len);
    if (ok) strcpy(buf, tmp);
    if (tmp != local) free(tmp);
    return ok;
}

bool XML_PARSER::parse_string(const char* name, std::string& value) {
    if (is_self_closing(current_tag, name)) {
        value.clear();
        return true;
    }
    if (!tag_is(name)) return false;
    char* tmp = static_cast<char*>(malloc(STRING_VALUE_LEN));
    if (!tmp) {
        fprintf(stderr, "XML_PARSER::parse_string(): malloc() failed\n");
        return false;
    }
    bool ok = parse_str_aux(name, tmp, STRING_VALUE_LEN);
    if (ok) value = tmp;
    free(tmp);
    return ok;
}

template <typename T, typename Convert>
bool XML_PARSER::parse_number(const char* name, T& value, Convert convert, bool empty_is_zero) {
    if (!tag_is(name)) return false;
    char buf[WORK_LEN];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (is_eof_or_overflow(r)) return false;
    if (r == XML_SCAN_TAG) {
        current_is_tag = true;
        if (!empty_is_zero || !is_closing(buf, name)) return false;
        value = 0;
        return true;
    }
    current_is_tag = false;
    T x;
    if (!convert(buf, x)) return false;
    if (!closing_tag_is(name)) return false;
    value = x;
    return true;
}

namespace {

// Each converter accepts the text only when it is all number and in range
// for the type (errno cleared first).
template <typename T, typename Raw>
bool convert_whole(const char* s, T& out, Raw (*conv)(const char*, char**, int), T lo, T hi) {
    char* end;
    errno = 0;
    Raw x = conv(s, &end, 0);
    if (errno || end == s || *end) return false;
    if (x < lo || x > hi) return false;
    out = static_cast<T>(x);
    return true;
}

}  // namespace

bool XML_PARSER::parse_int(const char* name, int& value) {
    return parse_number(
        name, value, [](const char* s, int& out) { return convert_whole<int, long>(s, out, strtol, INT_MIN, INT_MAX); },
        true);
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& value) {
    return parse_number(
        name, value,
        [](const char* s, unsigned long& out) {
            return convert_whole<unsigned long, unsigned long>(s, out, strtoul, 0, ULONG_MAX);
        },
        true);
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& value) {
    return parse_number(
        name, value,
        [](const char* s, unsigned long long& out) {
            return convert_whole<unsigned long long, unsigned long long>(s, out, strtoull, 0, ULLONG_MAX);
        },
        true);
}

bool XML_PARSER::parse_double(const char* name, double& value) {
    return parse_number(
        name, value,
        [](const char* s, double& out) {
            char* end;
            errno = 0;
            double x = strtod(s, &end);
            if (errno || end == s || *end) return false;
            out = x;
            return true;
        },
        true);
}

bool XML_PARSER::parse_bool(const char* name, bool& value) {
    if (is_self_closing(current_tag, name)) {
        value = true;
        return true;
    }
    long x;
    auto convert = [](const char* s, long& out) {
        // No range check: any number other than 0 is true.
        char* end;
        out = strtol(s, &end, 0);
        return end != s && !*end;
    };
    if (!parse_number(name, x, convert, false)) return false;
    value = (x != 0);
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
    if (strchr(tag, '/')) return;
    // The open elements, innermost last. Kept on the heap rather than in
    // recursive calls so that deep nesting in hostile input cannot exhaust
    // the stack; the order of reading is the same.
    std::vector<std::string> open(1, tag);
    char buf[WORK_LEN];
    while (!open.empty()) {
        int c = get_char();
        if (c == EOF) return;
        if (c != '<') continue;
        int r = scan_tag(buf, sizeof(buf), nullptr, 0);
        if (r == XML_SCAN_EOF) return;
        if (r != XML_SCAN_TAG) continue;
        if (is_closing(buf, open.back().c_str())) {
            open.pop_back();
        } else if (!strchr(buf, '/')) {
            open.emplace_back(buf);
        }
    }
}

int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(current_tag);
    if (n && current_tag[n - 1] == '/') {
        out = std::string("<") + current_tag + ">";
        return 0;
    }
    if (strchr(current_tag, '/')) return ERR_XML_PARSE;
    out = std::string("<") + current_tag + ">";
    std::string end_tag = std::string("</") + current_tag + ">";
    size_t tl = end_tag.size();
    char buf[COPY_LEN];
    size_t len = 0;
    while (len < COPY_LEN - 1) {
        int c = get_char();
        if (c == EOF) return ERR_XML_PARSE;
        buf[len++] = static_cast<char>(c);
        if (len >= tl && !memcmp(buf + len - tl, end_tag.data(), tl)) {
            buf[len - tl] = 0;
            strip_whitespace(buf);
            out += buf;
            out += end_tag;
            return 0;
        }
    }
    return ERR_XML_PARSE;
}
