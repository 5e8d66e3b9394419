// URL parsing, escaping and normalising; see lib/url.h.
#include "lib/url.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/str_util.h"

namespace {

// Room of the std::string forms' work buffers.
constexpr int URL_BUF_LEN = 1024;
// Bytes of a master URL's text that canonicalize_master_url works on.
constexpr size_t MASTER_URL_MAX = 1023;

// Cut copy of a whole string into a fixed buffer.
template <size_t N>
void copy_into(char (&out)[N], const char* src) {
    // N comes from the array type, so the size cannot disagree with the buffer; a plain pointer
    // does not compile here.
    copy_cut(out, N, src, strlen(src));
}

bool is_alnum(unsigned char c) {
    // Explicit ranges keep the result independent of the locale, unlike isalnum.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The terminating NUL also ends up here, which unescape_url relies on to stop at the end of
    // its string.
    return -1;
}

}  // namespace

void parse_url(const char* url, PARSED_URL& purl) {
    static const struct {
        const char* prefix;
        int scheme;
    } schemes[] = {{"http://", URL_PROTOCOL_HTTP}, {"https://", URL_PROTOCOL_HTTPS}, {"socks://", URL_PROTOCOL_SOCKS}};
    purl.scheme = URL_PROTOCOL_OTHER;
    for (const auto& s : schemes) {
        size_t n = strlen(s.prefix);
        if (!strncmp(url, s.prefix, n)) {
            purl.scheme = s.scheme;
            url += n;
            break;
        }
    }
    char buf[256];
    // The cuts below write NULs into the text, so they are made in a private copy and the caller's
    // URL stays intact.
    copy_into(buf, url);
    char* rest = buf;

    purl.user_name[0] = 0;
    purl.password[0] = 0;
    // User data is split off first, so the colon in "bob:pw@host:8080/a" is not mistaken for the
    // one before the port.
    char* at = strchr(rest, '@');
    if (at) {
        *at = 0;
        char* colon = strchr(rest, ':');
        if (colon) {
            *colon = 0;
            copy_into(purl.password, colon + 1);
        }
        copy_into(purl.user_name, rest);
        rest = at + 1;
    }

    // The path goes before the port is looked for, so a colon inside the path cannot be read as a
    // port separator.
    char* slash = strchr(rest, '/');
    if (slash) {
        copy_into(purl.path, slash + 1);
        *slash = 0;
    } else {
        purl.path[0] = 0;
    }

    char* colon = strchr(rest, ':');
    if (colon) {
        errno = 0;
        // strtol stops at the first non-digit and gives 0 when there are no digits. The clamps
        // matter where long is wider than int.
        long port = strtol(colon + 1, nullptr, 10);
        if (port > INT_MAX) port = INT_MAX;
        if (port < INT_MIN) port = INT_MIN;
        purl.port_number = static_cast<int>(port);
        *colon = 0;
    } else {
        purl.port_number = purl.scheme == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    copy_into(purl.host_name, rest);
}

void unescape_url(char* s, int len) {
    if (len <= 0) return;
    const char* in = s;
    char* out = s;
    int n = 0;
    while (*in && n < len - 1) {
        int hi, lo;
        // The tests run left to right and stop at a NUL, so a "%" or "%4" at the end is copied as
        // it is and nothing past the string is read. "a%20b" becomes "a b". Output never overtakes
        // input, which makes decoding in place possible.
        if (in[0] == '%' && (hi = hex_value(in[1])) >= 0 && (lo = hex_value(in[2])) >= 0) {
            *out++ = static_cast<char>(hi * 16 + lo);
            in += 3;
        } else {
            *out++ = *in++;
        }
        ++n;
    }
    *out = 0;
}

void unescape_url(std::string& s) {
    char buf[URL_BUF_LEN];
    copy_into(buf, s.c_str());
    unescape_url(buf, sizeof(buf));
    s = buf;
}

void escape_url(const char* in, char* out, int len) {
    if (len <= 0) return;
    int pos = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        // Four bytes are one "%XX" plus the NUL. Testing before each byte means an escape is never
        // cut in half, though a plain letter is also refused when only 3 bytes remain.
        if (len - pos < 4) break;
        if (is_alnum(*p)) {
            out[pos++] = static_cast<char>(*p);
        } else {
            // The byte must be unsigned here: a negative char would print as more than two hex
            // digits.
            pos += snprintf(out + pos, len - pos, "%%%02X", *p);
        }
    }
    out[pos] = 0;
}

void escape_url(std::string& s) {
    char buf[URL_BUF_LEN];
    escape_url(s.c_str(), buf, sizeof(buf));
    s = buf;
}

void escape_url_readable(const char* in, char* out) {
    // The scheme is dropped, so the http and https forms of one address give the same name.
    const char* p = strstr(in, "://");
    if (p) in = p + 3;
    for (; *in; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        *out++ = (is_alnum(c) || c == '-' || c == '.' || c == '_') ? c : '_';
    }
    *out = 0;
}

void escape_project_url(const char* url, char* out) {
    escape_url_readable(url, out);
    size_t n = strlen(out);
    if (n && out[n - 1] == '_') out[n - 1] = 0;
}

void url_to_project_dir(const char* url, char* dir) {
    strcpy(dir, "projects/");
    escape_project_url(url, dir + strlen(dir));
}

void canonicalize_master_url(char* url, int len) {
    if (len <= 0) return;
    char buf[MASTER_URL_MAX + 1];
    bool secure = false;
    const char* p = strstr(url, "://");
    if (p) {
        // Only the length of the scheme is compared, not its letters.
        secure = (p - url) == 5;
        p += 3;
    } else {
        p = url;
    }
    // `url` is both the source and the final target, so the text has to be copied out before
    // snprintf rewrites it.
    copy_into(buf, p);
    // Each pass drops one slash and searches again from the start, so "a///b" shrinks to "a//b"
    // and then "a/b".
    char* q;
    while ((q = strstr(buf, "//")) != nullptr) strcpy_overlap(q, q + 1);
    size_t n = strlen(buf);
    // The bound leaves room for the slash and the NUL; text that is too long stays without the
    // added slash.
    if ((n == 0 || buf[n - 1] != '/') && n <= MASTER_URL_MAX - 2) {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    snprintf(url, len, "%s://%s", secure ? "https" : "http", buf);
}

void canonicalize_master_url(std::string& url) {
    char buf[URL_BUF_LEN];
    // The cut here counts the scheme too, unlike the limit inside the char* form.
    copy_into(buf, url.c_str());
    canonicalize_master_url(buf, sizeof(buf));
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* p;
    if (!strncmp(url, "http://", 7)) {
        p = url + 7;
    } else if (!strncmp(url, "https://", 8)) {
        p = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    // The string cannot be empty at this point, since a prefix has matched, so the index is valid.
    return url[strlen(url) - 1] == '/';
}
