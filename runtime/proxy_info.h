// The client's proxy settings (<proxy_info>).
//
// The user names and passwords are the volunteer's proxy credentials: the
// record holds and writes them because the file format carries them, and
// nothing in this code base may log them.
//
// A plain value record without heap memory; one thread at a time.
#ifndef QUERN_RUNTIME_PROXY_INFO_H
#define QUERN_RUNTIME_PROXY_INFO_H

class MIOFILE;
class XML_PARSER;

// Port of a proxy the settings do not name one for.
constexpr int PROXY_DEFAULT_PORT = 80;

struct PROXY_INFO {
    bool present;  // a server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO() { clear(); }
    // Empty texts, flags false, every port PROXY_DEFAULT_PORT.
    void clear();
    // Called after <proxy_info>; zeroes the whole record first (ports not
    // given are 0), reads through </proxy_info>. 0, or ERR_XML_PARSE when
    // the input ends first.
    int parse(XML_PARSER& xp);
    // parse(), then turns on each proxy whose server (or user) is named.
    int parse_config(XML_PARSER& xp);
    int write(MIOFILE& f) const;
};

#endif
