// The URL functions and the command-line and substitution helpers over
// arbitrary bytes.
//
// Input: a first line (the URL or text), then optional `what` and `with`
// lines for string_substitute. Beside "does not crash" it checks that cut
// copies stay inside their buffers and that unescaping an escaped URL gives
// it back when nothing was cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/str_util.h"
#include "lib/url.h"

namespace {

// An escaped byte may take three characters, so the small lengths put the cut before, inside and
// just after the first escape.
constexpr int LENS[] = {1, 2, 3, 4, 5, 16, 256, 1024};
constexpr int NLENS = sizeof(LENS) / sizeof(LENS[0]);

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool fits(const char* s, int len) {
    return strlen(s) < static_cast<size_t>(len);
}

// Without a newline the whole rest is taken and `in` becomes empty, so absent `what` and `with`
// lines come out as empty strings.
std::string take_line(std::string& in) {
    size_t nl = in.find('\n');
    std::string line = in.substr(0, nl);
    in = nl == std::string::npos ? "" : in.substr(nl + 1);
    return line;
}

void urls(const char* url, int len) {
    PARSED_URL p;
    parse_url(url, p);
    check(fits(p.user_name, 256) && fits(p.password, 256) && fits(p.host_name, 256) && fits(p.path, 256));

    size_t n = strlen(url);
    std::vector<char> out(len, 0);
    escape_url(url, out.data(), len);
    check(fits(out.data(), len));

    // Room for every byte tripled plus the terminator: nothing is cut, so the round trip must be
    // exact.
    std::vector<char> big(3 * n + 1, 0);
    escape_url(url, big.data(), static_cast<int>(big.size()));
    unescape_url(big.data(), static_cast<int>(big.size()));
    check(strcmp(url, big.data()) == 0);

    std::vector<char> copy(url, url + n + 1);
    unescape_url(copy.data(), len);
    check(strlen(copy.data()) <= n);

    std::string s(url);
    escape_url(s);
    unescape_url(s);
    s = url;
    canonicalize_master_url(s);
    valid_master_url(url);

    // The next two calls get no length; room for just the input's own length means a result that
    // grew would overrun the heap block.
    std::vector<char> readable(n + 1, 0);
    escape_url_readable(url, readable.data());
    escape_project_url(url, readable.data());
    std::vector<char> dir(n + 10, 0);
    url_to_project_dir(url, dir.data());

    // Zero-filled and copied one byte short, so it stays terminated. With `len` 4, up to 19
    // characters go in and at most 3 may remain.
    std::vector<char> canon(len + 16, 0);
    memcpy(canon.data(), url, n < canon.size() - 1 ? n : canon.size() - 1);
    canonicalize_master_url(canon.data(), len);
    check(fits(canon.data(), len));
}

void text(const char* line, const char* what, const char* with, int len) {
    size_t n = strlen(line);
    std::vector<char> copy(line, line + n + 1);
    // Words need a separator between them, so n characters hold at most (n + 1) / 2, plus the
    // closing null: "a b" needs 3 slots and gets 3 / 2 + 2 = 3.
    std::vector<char*> argv(n / 2 + 2);
    int argc = parse_command_line(copy.data(), argv.data());
    check(argc >= 0 && static_cast<size_t>(argc) < argv.size() && argv[argc] == nullptr);

    std::vector<char> out(len, 0);
    string_substitute(line, out.data(), len, what, with);
    check(fits(out.data(), len));

    std::vector<char> s(line, line + n + 1);
    strip_translation(s.data());
    check(strlen(s.data()) <= n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string rest(reinterpret_cast<const char*>(data), size);
    // The last byte also stays part of the text: an input ending in a newline (10) picks index 2,
    // length 3.
    unsigned selector = size ? data[size - 1] : 0;
    int len = LENS[selector % NLENS];
    std::string url = take_line(rest);
    std::string what = take_line(rest);
    std::string with = take_line(rest);
    // Passed as C strings, so a NUL inside a line ends it there.
    urls(url.c_str(), len);
    text(url.c_str(), what.c_str(), with.c_str(), len);
    return 0;
}
