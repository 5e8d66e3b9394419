// Tag-line helpers, escaping and buffer edits; see lib/parse.h.
#include "lib/parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/str_util.h"

namespace {

// Line buffer of every line-by-line stream reader below.
constexpr int LINE_LEN = 256;
// Carry-over buffer of str_replace and replace_element_contents.
constexpr int TAIL_LEN = 4096;
// Start size of dup_element_contents' buffer; it doubles when full.
constexpr size_t DUP_CONTENTS_START = 4000000;

// Puts the first TAIL_LEN - 1 bytes of `tail` behind `with` at `at`. The
// tail is copied out first because `with` may be longer than what it
// replaces.
void splice(char* at, const char* with, const char* tail) {
    char buf[TAIL_LEN];
    copy_cut(buf, TAIL_LEN, tail, strlen(tail));
    size_t n = strlen(with);
    // The tail already sits in buf, so this may overwrite its old place, and memmove also copes
    // with `with` lying in the same text. The array around `at` must have room for the result,
    // since no size is passed in.
    memmove(at, with, n);
    strcpy(at + n, buf);
}

}  // namespace

// Works by plain substring search. The jump to the next '>' lets `tag` be given with or without
// its own '>' and skips attributes; the value then runs to the next '<'. With tag "<n" the text
// "<n a=\"1\"> x </n>" gives "x". On false, `out` has not been touched.
bool parse_str(const char* buf, const char* tag, char* out, int len) {
    if (len <= 0) return false;
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    ++p;
    const char* q = strchr(p, '<');
    if (!q) return false;
    copy_cut(out, len, p, q - p);
    // Stripping comes before unescaping, so whitespace written as a character reference, such as
    // "&#10;", survives at the ends of the value.
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* buf, const char* tag, std::string& out) {
    // The value passes through this fixed area, which bounds its length before unescaping; `out`
    // changes only on success.
    char tmp[1024];
    if (!parse_str(buf, tag, tmp, sizeof(tmp))) return false;
    out = tmp;
    return true;
}

// Returns whether the element was found and readable; the flag itself goes to `value`, which keeps
// its old content on false. The bare search for the name comes first and spares building the tag
// strings for lines that cannot match.
bool parse_bool(const char* buf, const char* name, bool& value) {
    if (!strstr(buf, name)) return false;
    std::string n(name);
    if (strstr(buf, ("<" + n + "/>").c_str()) || strstr(buf, ("<" + n + " />").c_str())) {
        value = true;
        return true;
    }
    std::string open = "<" + n + ">";
    const char* p = strstr(buf, open.c_str());
    if (!p) return false;
    // strtol sets errno on a range error but does not clear it on success, so a stale value would
    // look like a failure. Base 0 also accepts "0x10" (16) and "010" (8).
    errno = 0;
    long x = strtol(p + open.size(), nullptr, 0);
    if (errno) return false;
    value = (x != 0);
    return true;
}

// `out` is emptied first, so a missing attribute or an unclosed quote reads as "". The opening
// quote is searched for behind the name, so `attr_name` must not contain it: "name" on <venue
// name="home"> gives "home". Entities in the value stay as they are.
void parse_attr(const char* buf, const char* attr_name, char* out, int len) {
    if (len <= 0) return;
    out[0] = 0;
    const char* p = strstr(buf, attr_name);
    if (!p) return;
    p = strchr(p + strlen(attr_name), '"');
    if (!p) return;
    ++p;
    const char* q = strchr(p, '"');
    if (!q) return;
    copy_cut(out, len, p, q - p);
}

// Takes one line off the text and moves `in` behind its newline, even when the copy was cut to fit
// `buf`. Text without a newline returns null and leaves `in` where it was.
char* sgets(char* buf, int len, char*& in) {
    char* nl = strchr(in, '\n');
    if (!nl) return nullptr;
    copy_cut(buf, len, in, nl - in);
    in = nl + 1;
    return buf;
}

int strip_whitespace(char* s) {
    char* p = s;
    while (is_ascii_space(static_cast<unsigned char>(*p))) ++p;
    size_t n = strlen(p);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(p[n - 1]))) --n;
    // Source and target overlap when leading whitespace was skipped, hence memmove. A string of
    // nothing but whitespace ends up empty with result 0.
    memmove(s, p, n);
    s[n] = 0;
    return static_cast<int>(n);
}

void strip_whitespace(std::string& s) {
    size_t b = 0;
    while (b < s.size() && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
    size_t e = s.size();
    while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
    s = s.substr(b, e - b);
}

// Shared by both escapers. The output position is checked before each
// input byte against len - 8: the longest expansion ("&#255;") is 6 bytes,
// so the NUL always lands inside the buffer.
static void escape_into(const char* in, char* out, int len, bool xml) {
    if (len <= 0) return;
    int pos = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        // With len 16 the last byte is accepted at pos 8, and a 6-byte expansion ends at 14,
        // leaving room for the NUL. A len below 8 stops at once and yields an empty string.
        if (pos > len - 8) break;
        unsigned char c = *p;
        if (xml && c == '&') {
            memcpy(out + pos, "&amp;", 5);
            pos += 5;
        } else if (xml && c == '<') {
            memcpy(out + pos, "&lt;", 4);
            pos += 4;
        } else if (c >= 0x80 || (xml && (c == '\t' || c == '\n' || c == '\r'))) {
            // Bytes are escaped one by one, not as decoded characters: 0xE9 becomes "&#233;", and
            // a two-byte UTF-8 character becomes two references.
            pos += snprintf(out + pos, len - pos, "&#%d;", c);
        } else if (xml && c < 0x20) {
            // Other control bytes have no place in element content.
        } else {
            out[pos++] = static_cast<char>(c);
        }
    }
    out[pos] = 0;
}

void xml_escape(const char* in, char* out, int len) {
    escape_into(in, out, len, true);
}

void non_ascii_escape(const char* in, char* out, int len) {
    escape_into(in, out, len, false);
}

// Decodes in place in one pass. This works because a reference is longer than the single byte it
// becomes, so `out` never overtakes `in`. Output is not scanned again: "&amp;lt;" becomes "&lt;",
// not "<".
void xml_unescape(char* buf) {
    static const struct {
        const char* name;
        size_t len;
        char c;
    } entities[] = {
        {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
    };
    const char* in = buf;
    char* out = buf;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool named = false;
        for (const auto& e : entities) {
            if (!strncmp(in, e.name, e.len)) {
                *out++ = e.c;
                in += e.len;
                named = true;
                break;
            }
        }
        if (named) continue;
        if (in[1] != '#') {
            *out++ = *in++;
            continue;
        }
        const char* p = in + 2;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            // Reducing at every digit keeps the value within one byte however many digits follow:
            // 300 gives 44, and 256 gives 0, which ends the text below.
            value = (value * 10 + (*p - '0')) % 256;
            ++p;
        }
        if (p == in + 2 || value == 0) {
            // A NUL byte: the text ends here.
            *out = 0;
            return;
        }
        *out++ = static_cast<char>(value);
        const char* semi = strchr(p, ';');
        in = semi ? semi + 1 : p;
    }
    *out = 0;
}

void xml_unescape(std::string& s) {
    std::string tmp(s.c_str());
    xml_unescape(&tmp[0]);
    // Assigning from c_str() drops the leftover bytes behind the new NUL; assigning tmp itself
    // would keep the old length.
    s = tmp.c_str();
}

// Appends `s` to a heap string; a null `p` starts a new one, since realloc then acts as malloc. On
// failure the old string is freed and `p` nulled, so callers can return without cleaning up. `s`
// must not point into `p`, which realloc may move.
int strcatdup(char*& p, const char* s) {
    size_t old = p ? strlen(p) : 0;
    size_t add = strlen(s);
    char* q = static_cast<char*>(realloc(p, old + add + 1));
    if (!q) {
        fprintf(stderr, "strcatdup(): realloc() failed\n");
        free(p);
        p = nullptr;
        return ERR_MALLOC;
    }
    memcpy(q + old, s, add + 1);
    p = q;
    return 0;
}

// Expects the start tag to have been read already and writes a fresh one ahead of the copied
// lines. `*out` is set only on success, and the caller then frees it.
int dup_element(FILE* f, const char* name, char** out) {
    std::string n(name);
    std::string end_tag = "</" + n + ">";
    char* p = nullptr;
    int retval = strcatdup(p, ("<" + n + ">\n").c_str());
    if (retval) return retval;
    char line[LINE_LEN];
    while (fgets(line, LINE_LEN, f)) {
        if (strstr(line, end_tag.c_str())) {
            retval = strcatdup(p, (end_tag + "\n").c_str());
            if (retval) return retval;
            *out = p;
            return 0;
        }
        retval = strcatdup(p, line);
        if (retval) return retval;
    }
    free(p);
    return ERR_XML_PARSE;
}

int dup_element_contents(FILE* f, const char* end_tag, char** out) {
    size_t cap = DUP_CONTENTS_START;
    size_t n = 0;
    char* buf = static_cast<char*>(malloc(cap));
    if (!buf) {
        fprintf(stderr, "dup_element_contents(): malloc() failed\n");
        return ERR_XML_PARSE;
    }
    char line[LINE_LEN];
    while (fgets(line, LINE_LEN, f)) {
        if (strstr(line, end_tag)) {
            // The result is an exact-size copy, so the large working buffer does not outlive the
            // call.
            char* copy = static_cast<char*>(malloc(n + 1));
            if (!copy) {
                fprintf(stderr, "dup_element_contents(): malloc() failed\n");
                free(buf);
                return ERR_XML_PARSE;
            }
            memcpy(copy, buf, n);
            copy[n] = 0;
            free(buf);
            *out = copy;
            return 0;
        }
        size_t l = strlen(line);
        // A line holds at most LINE_LEN - 1 bytes, so doubling once is enough.
        if (n + l + 1 > cap) {
            char* bigger = static_cast<char*>(realloc(buf, cap * 2));
            if (!bigger) {
                fprintf(stderr, "dup_element_contents(): realloc() failed\n");
                free(buf);
                return ERR_XML_PARSE;
            }
            buf = bigger;
            cap *= 2;
        }
        memcpy(buf + n, line, l);
        n += l;
    }
    free(buf);
    return ERR_XML_PARSE;
}

// The line rule shared by the two buffer forms: a line is appended only
// while it is shorter than the room left minus one.
static bool append_line(char* out, int len, int& used, const char* line) {
    int l = static_cast<int>(strlen(line));
    // With len 10 and nothing used, a line of 8 bytes is accepted and one of 9 refused. The NUL is
    // copied along, so `out` is terminated after each line.
    if (l >= len - used - 1) return false;
    memcpy(out + used, line, l + 1);
    used += l;
    return true;
}

int copy_element_contents(FILE* f, const char* end_tag, char* out, int len) {
    if (len <= 0) return ERR_XML_PARSE;
    out[0] = 0;
    int used = 0;
    bool skipped = false;
    char line[LINE_LEN];
    while (fgets(line, LINE_LEN, f)) {
        if (strstr(line, end_tag)) return skipped ? ERR_XML_PARSE : 0;
        // A line that does not fit is left out, but reading goes on to the end tag, so the stream
        // stands behind the element even when an error is returned.
        if (!append_line(out, len, used, line)) skipped = true;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(MIOFILE& f, const char* end_tag, char* out, int len) {
    if (len <= 0) return ERR_XML_PARSE;
    out[0] = 0;
    int used = 0;
    char line[LINE_LEN];
    while (f.fgets(line, LINE_LEN)) {
        if (strstr(line, end_tag)) return 0;
        // Unlike the stdio form, this stops at the first line that does not fit, leaving the
        // stream inside the element.
        if (!append_line(out, len, used, line)) return ERR_XML_PARSE;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(MIOFILE& f, const char* end_tag, std::string& out) {
    char line[LINE_LEN];
    while (f.fgets(line, LINE_LEN)) {
        if (strstr(line, end_tag)) return 0;
        // Appends to what `out` already holds; lines gathered before a failure stay in it.
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* f, const char* end_tag, std::string& out) {
    size_t tl = strlen(end_tag);
    int c;
    // Reading byte by byte finds the end tag anywhere in a line and leaves the stream right behind
    // it, so the rest of that line is still there for the next reader.
    while ((c = fgetc(f)) != EOF) {
        out += static_cast<char>(c);
        if (out.size() >= tl && !out.compare(out.size() - tl, tl, end_tag)) {
            out.resize(out.size() - tl);
            return 0;
        }
    }
    return ERR_XML_PARSE;
}

int skip_unrecognized(char* line, MIOFILE& f) {
    char* p = strchr(line, '<');
    if (!p) return ERR_XML_PARSE;
    // A second '<' means the element closes on this line, as in "<a>1</a>", and "<a/>" is complete
    // too. Only a lone "<a>" makes the function read on to the line with "</a>".
    if (strchr(p + 1, '<')) return 0;
    char* q = strchr(p + 1, '>');
    if (!q) return ERR_XML_PARSE;
    if (q[-1] == '/') return 0;
    std::string close = "</" + std::string(p + 1, q) + ">";
    char buf[LINE_LEN];
    while (f.fgets(buf, LINE_LEN)) {
        if (strstr(buf, close.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (fwrite(buf, 1, n, out) != n) {
            fprintf(stderr, "copy_stream(): fwrite() failed\n");
            return ERR_FWRITE;
        }
        // fread returns a short count only at end of file or on an error, so the loop ends here,
        // after the last piece has been written.
        if (n < sizeof(buf)) return 0;
    }
}

// Replaces the first occurrence only; without a match the text is unchanged.
bool str_replace(char* s, const char* what, const char* with) {
    char* p = strstr(s, what);
    if (!p) return false;
    splice(p, with, p + strlen(what));
    return true;
}

void replace_element_contents(char* s, const char* start, const char* end, const char* with) {
    char* p = strstr(s, start);
    if (!p) return;
    p += strlen(start);
    char* q = strstr(p, end);
    if (!q) return;
    // Both markers stay and only the text between them changes: "<a>1</a>" with "22" becomes
    // "<a>22</a>".
    splice(p, with, q);
}

bool remove_element(char* s, const char* start, const char* end) {
    char* p = strstr(s, start);
    if (!p) return false;
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    // Here the markers go too: the text behind `end` moves down onto the start marker.
    strcpy_overlap(p, q + strlen(end));
    return true;
}

// Yields the contents of the named venue or, if `prefs` has no such venue, the preferences with
// all venue elements taken out.
void extract_venue(const char* prefs, const char* venue, char* out, int len) {
    if (len <= 0) return;
    std::string tag = std::string("<venue name=\"") + venue + "\">";
    const char* p = strstr(prefs, tag.c_str());
    if (p) {
        copy_cut(out, len, p + tag.size(), strlen(p + tag.size()));
        char* q = strstr(out, "</venue");
        if (q) *q = 0;
        return;
    }
    out[0] = 0;
    size_t used = 0;
    size_t room = len - 1;
    auto append = [&](const char* s, size_t n) {
        // `used` never exceeds `room`, so the unsigned difference cannot wrap; text beyond the
        // room is cut, with one byte kept for the NUL.
        if (n > room - used) n = room - used;
        memcpy(out + used, s, n);
        used += n;
        out[used] = 0;
    };
    const char* in = prefs;
    for (;;) {
        p = strstr(in, "<venue");
        if (!p) {
            append(in, strlen(in));
            return;
        }
        append(in, p - in);
        const char* q = strstr(p, "</venue>");
        // A venue without an end tag drops the rest of the text; what came before it is already in
        // `out`.
        if (!q) return;
        in = q + strlen("</venue>");
    }
}
