// URL parsing, escaping and normalising.
#include "lib/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Pins the exact results of taking URLs apart, percent-escaping, turning URLs into directory
// names, and bringing master URLs to their normal form. Escaping, unescaping and normalising exist
// for a char buffer and for std::string, and the tests drive both because their limits differ. The
// buffer forms that are given a size cut the result to fit and still end it with a NUL. The tests
// share no state and can run in any order.
TEST(ParseUrl, TakesTheUrlApart) {
    struct Case {
        std::string url;
        int scheme;
        const char* user;
        const char* password;
        // Null marks the row with a 300-byte host, which is cut to 255 bytes and checked
        // separately.
        const char* host;
        // Without a port in the URL this is 443 for https and 80 in the http and socks rows. A
        // number too large for an int becomes 2147483647.
        int port;
        const char* path;
    } cases[] = {
        {"https://host.example/path/x", URL_PROTOCOL_HTTPS, "", "", "host.example", 443, "path/x"},
        {"http://user:pw@host:8080/p", URL_PROTOCOL_HTTP, "user", "pw", "host", 8080, "p"},
        {"socks://u@h", URL_PROTOCOL_SOCKS, "u", "", "h", 80, ""},
        {"proxy.example:3128", URL_PROTOCOL_OTHER, "", "", "proxy.example", 3128, ""},
        {"http://h:99999999999/", URL_PROTOCOL_HTTP, "", "", "h", 2147483647, ""},
        {"http://" + std::string(300, 'h'), URL_PROTOCOL_HTTP, "", "", nullptr, 80, ""},
    };
    for (const auto& c : cases) {
        PARSED_URL p;
        // Filling the struct with a non-zero byte exposes a field the parser leaves unset, which
        // zeroed memory would pass off as an empty string.
        memset(&p, 'Z', sizeof(p));
        parse_url(c.url.c_str(), p);
        EXPECT_EQ(c.scheme, p.scheme) << c.url;
        EXPECT_STREQ(c.user, p.user_name) << c.url;
        EXPECT_STREQ(c.password, p.password) << c.url;
        if (c.host) {
            EXPECT_STREQ(c.host, p.host_name) << c.url;
        } else {
            EXPECT_EQ(std::string(255, 'h'), p.host_name) << c.url;
        }
        EXPECT_EQ(c.port, p.port_number) << c.url;
        EXPECT_STREQ(c.path, p.path) << c.url;
    }
}

TEST(UrlEscaping, ExactResults) {
    char out[64];
    escape_url("a b\xe9-_.", out, sizeof(out));
    EXPECT_STREQ("a%20b%E9%2D%5F%2E", out);
    // Output stops when fewer than 4 bytes of room remain.
    escape_url("ab cd", out, 6);
    // Of 6 bytes, "ab" leaves 4, just enough for "%20" and the NUL; "c" no longer fits.
    EXPECT_STREQ("ab%20", out);

    // Hex digits decode in either case, a plus sign stays a plus, and a malformed or cut-off
    // escape is kept as it stands.
    char s[] = "a%20b%2fc%2F+%zz%4";
    unescape_url(s, sizeof(s));
    EXPECT_STREQ("a b/c/+%zz%4", s);
    char cut[] = "abcdef";
    unescape_url(cut, 4);
    EXPECT_STREQ("abc", cut);

    std::string str = "x y/z";
    escape_url(str);
    EXPECT_EQ("x%20y%2Fz", str);
    unescape_url(str);
    EXPECT_EQ("x y/z", str);
}

TEST(ProjectUrl, DirectoryNames) {
    char out[256];
    escape_url_readable("http://a.b/c d~e", out);
    EXPECT_STREQ("a.b_c_d_e", out);
    escape_url_readable("no scheme/", out);
    EXPECT_STREQ("no_scheme_", out);
    // Here the trailing slash is dropped, while escape_url_readable above turns it into an
    // underscore.
    escape_project_url("http://www.example.edu/sah/", out);
    EXPECT_STREQ("www.example.edu_sah", out);
    url_to_project_dir("https://quern.example.org/x/", out);
    EXPECT_STREQ("projects/quern.example.org_x", out);
}

TEST(CanonicalizeMasterUrl, NormalForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://a.org//x///y", "http://a.org/x/y/"},
        {"https://a.org/x/", "https://a.org/x/"},
        {"HTTPS://a.org", "https://a.org/"},  // any five-letter scheme counts as secure
        {"ftp://a.org", "http://a.org/"},
        {"a.org/x", "http://a.org/x/"},
        {"", "http:///"},
    };
    for (const auto& c : cases) {
        char buf[256];
        strcpy(buf, c.in);
        canonicalize_master_url(buf, sizeof(buf));
        EXPECT_STREQ(c.out, buf) << c.in;
        // The buffer form has changed buf, so the string form starts again from the row's input.
        std::string s(c.in);
        canonicalize_master_url(s);
        EXPECT_EQ(c.out, s) << c.in;
    }
    char small[32] = "http://a.org/xyz";
    // Size 12 holds 11 characters and the NUL, so the URL is cut and gets no closing slash.
    canonicalize_master_url(small, 12);
    EXPECT_STREQ("http://a.or", small);
    // Up to 1,021 bytes after the scheme get their slash, longer texts not.
    for (size_t n : {1021, 1022}) {
        std::string in = "http://" + std::string(n, 'a');
        std::vector<char> buf(in.begin(), in.end());
        // The copied range has no NUL; the zero fill ends the text and leaves room for the slash.
        buf.resize(2048, 0);
        canonicalize_master_url(buf.data(), static_cast<int>(buf.size()));
        EXPECT_EQ(in + (n == 1021 ? "/" : ""), buf.data()) << n;
    }
    // The string form works in 1,024 bytes.
    std::string long_url = "http://" + std::string(1100, 'a');
    canonicalize_master_url(long_url);
    EXPECT_EQ("http://" + std::string(1016, 'a'), long_url);
}

TEST(ValidMasterUrl, Rules) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://a.org/", true}, {"https://a.org/x/", true}, {"http://a.org", false}, {"http://a.org/x", false},
        {"ftp://a.org/", false}, {"http://.org/", false},    {"http://a./", false},   {"http://localhost/", false},
    };
    // A valid URL is http or https, ends in a slash and has a dot inside its host; a dot at either
    // end of the host, or none as in localhost, is refused.
    for (const auto& c : cases) EXPECT_EQ(c.ok, valid_master_url(c.url)) << c.url;
}

}  // namespace
