// The tag-line helpers, the escaping pair, the element copies from streams
// and the buffer edits over arbitrary bytes.
//
// Input: a first line (a tag or element name, also the `what` of the edits),
// a second line (the `with` of the edits), then the text. Beside "does not
// crash" it checks that cut copies stay inside their buffers and that
// unescaping an escaped text gives the text back (less the control bytes
// that escaping drops).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

constexpr int LENS[] = {1, 2, 7, 8, 9, 16, 256, 1024};
constexpr int NLENS = sizeof(LENS) / sizeof(LENS[0]);

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Takes the next line off `in` (without its newline).
std::string take_line(std::string& in) {
    size_t nl = in.find('\n');
    std::string line = in.substr(0, nl);
    in = nl == std::string::npos ? "" : in.substr(nl + 1);
    return line;
}

// What xml_escape keeps of a text: every byte but the control bytes it drops.
std::string escapable(const char* s) {
    std::string r;
    for (; *s; ++s) {
        unsigned char c = *s;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        r += static_cast<char>(c);
    }
    return r;
}

void line_helpers(const char* text, const char* tag, int len) {
    std::vector<char> out(len, 0);
    if (parse_str(text, tag, out.data(), len)) check(strlen(out.data()) < static_cast<size_t>(len));
    std::string s;
    parse_str(text, tag, s);
    bool b;
    parse_bool(text, tag, b);
    parse_attr(text, tag, out.data(), len);
    check(strlen(out.data()) < static_cast<size_t>(len));

    std::vector<char> copy(text, text + strlen(text) + 1);
    char* in = copy.data();
    while (sgets(out.data(), len, in)) check(strlen(out.data()) < static_cast<size_t>(len));

    std::vector<char> esc(len, 0);
    xml_escape(text, esc.data(), len);
    check(strlen(esc.data()) < static_cast<size_t>(len));
    non_ascii_escape(text, esc.data(), len);
    check(strlen(esc.data()) < static_cast<size_t>(len));
}

void escaping(const char* text) {
    size_t n = strlen(text);
    std::vector<char> esc(6 * n + 8);
    xml_escape(text, esc.data(), static_cast<int>(esc.size()));
    xml_unescape(esc.data());
    check(escapable(text) == esc.data());

    std::vector<char> buf(text, text + n + 1);
    xml_unescape(buf.data());
    std::string s(text);
    xml_unescape(s);
    check(s == buf.data());

    std::vector<char> w(text, text + n + 1);
    int k = strip_whitespace(w.data());
    check(k == static_cast<int>(strlen(w.data())));
    std::string t(text);
    strip_whitespace(t);
    check(t == w.data());
}

FILE* open_text(const std::string& text) {
    if (text.empty()) return nullptr;
    return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

void streams(const std::string& text, const char* name, int len, unsigned selector) {
    std::vector<char> out(len, 0);
    if (FILE* f = open_text(text)) {
        char* p = nullptr;
        if (dup_element(f, name, &p) == 0) free(p);
        fclose(f);
    }
    if (selector & 1) {
        // Starts with a 4 MB buffer: not on every input.
        if (FILE* f = open_text(text)) {
            char* p = nullptr;
            if (dup_element_contents(f, name, &p) == 0) free(p);
            fclose(f);
        }
    }
    if (FILE* f = open_text(text)) {
        copy_element_contents(f, name, out.data(), len);
        check(strlen(out.data()) < static_cast<size_t>(len));
        fclose(f);
    }
    if (FILE* f = open_text(text)) {
        std::string s;
        copy_element_contents(f, name, s);
        fclose(f);
    }
    if (FILE* f = open_text(text)) {
        static FILE* sink = fopen("/dev/null", "w");
        if (sink) copy_stream(f, sink);
        fclose(f);
    }
    std::string mem(text.c_str());
    {
        MIOFILE m;
        m.init_buf_read(mem.c_str());
        copy_element_contents(m, name, out.data(), len);
        check(strlen(out.data()) < static_cast<size_t>(len));
    }
    {
        MIOFILE m;
        m.init_buf_read(mem.c_str());
        std::string s;
        copy_element_contents(m, name, s);
    }
    {
        MIOFILE m;
        m.init_buf_read(mem.c_str());
        std::vector<char> line(name, name + strlen(name) + 1);
        skip_unrecognized(line.data(), m);
    }
}

void edits(const char* text, const char* what, const char* with, int len) {
    size_t room = strlen(text) + strlen(with) + 4097;
    std::vector<char> s(room, 0);
    strcpy(s.data(), text);
    str_replace(s.data(), what, with);
    check(strlen(s.data()) < room);
    strcpy(s.data(), text);
    replace_element_contents(s.data(), what, with[0] ? with : ">", "x");
    check(strlen(s.data()) < room);
    strcpy(s.data(), text);
    remove_element(s.data(), what, with[0] ? with : ">");

    std::vector<char> out(len, 0);
    extract_venue(text, what, out.data(), len);
    check(strlen(out.data()) < static_cast<size_t>(len));

    char* p = nullptr;
    if (strcatdup(p, what) == 0 && strcatdup(p, text) == 0) check(strlen(p) == strlen(what) + strlen(text));
    free(p);
}

}  // namespace

// The helpers' own log lines ("no end tag") are the expected answer to bad
// input; sent to stderr on every run they would bury the fuzzer's output.
// Sanitizer and fuzzer reports write to descriptor 2 directly and are kept.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (FILE* null = fopen("/dev/null", "w")) stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string rest(reinterpret_cast<const char*>(data), size);
    unsigned selector = size ? data[0] : 0;
    std::string tag = take_line(rest);
    std::string with = take_line(rest);
    int len = LENS[selector % NLENS];

    line_helpers(rest.c_str(), tag.c_str(), len);
    escaping(rest.c_str());
    streams(rest, tag.c_str(), len, selector);
    edits(rest.c_str(), tag.c_str(), with.c_str(), len);
    return 0;
}
