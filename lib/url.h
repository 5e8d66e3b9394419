// URL parsing, escaping and normalising.
//
// Used to take proxy and project URLs apart and to form a project's
// directory name from its master URL. Plain functions over the caller's
// buffers; no state, any thread.
#ifndef QUERN_LIB_URL_H
#define QUERN_LIB_URL_H

#include <string>

// Schemes recognised by parse_url.
constexpr int URL_PROTOCOL_OTHER = 0;
constexpr int URL_PROTOCOL_HTTP = 1;
constexpr int URL_PROTOCOL_HTTPS = 2;
constexpr int URL_PROTOCOL_SOCKS = 3;

struct PARSED_URL {
    int scheme;  // URL_PROTOCOL_*
    char user_name[256];
    char password[256];
    char host_name[256];
    int port_number;  // 443 for https, 80 otherwise, unless given
    char path[256];   // after the host's first "/", without that slash
};

// Takes `url` apart (at most 255 bytes of it after the scheme):
// [scheme://][user[:password]@]host[:port][/path].
void parse_url(const char* url, PARSED_URL& purl);

// Decodes "%XX" (either letter case) in place; "+" stays "+". At most
// len - 1 output bytes.
void unescape_url(char* s, int len);
void unescape_url(std::string& s);  // through a 1,024-byte buffer

// ASCII letters and digits are copied, every other byte becomes "%XX"
// (uppercase hex). Output stops when fewer than 4 bytes of room remain.
void escape_url(const char* in, char* out, int len);
void escape_url(std::string& s);  // through a 1,024-byte buffer

// The part after "://" (or all of `in`) with every byte other than a
// letter, digit, "-", "." or "_" turned into "_". `out` needs
// strlen(in) + 1 bytes.
void escape_url_readable(const char* in, char* out);

// escape_url_readable without one trailing "_": a project's directory name.
// `out` needs strlen(url) + 1 bytes.
void escape_project_url(const char* url, char* out);

// "projects/" + escape_project_url(url); `dir` needs strlen(url) + 10 bytes.
void url_to_project_dir(const char* url, char* dir);

// Normal form of a master URL: the scheme becomes "http" or, for a
// five-letter scheme, "https"; doubled slashes are made single; a trailing
// "/" is added. At most 1,023 bytes of the text after the scheme are used;
// the result is cut to len - 1 bytes.
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& url);

// "http://" or "https://", then a host with a "." that is not its first
// byte, a "/" after the "." that does not directly follow it, and a
// trailing "/".
bool valid_master_url(const char* url);

#endif
