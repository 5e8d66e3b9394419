// Parsing and writing of the proxy settings. Nothing here logs a field:
// the user names and passwords are the volunteer's credentials.
#include "runtime/proxy_info.h"

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/xml_parser.h"
#include "runtime/field_table.h"

namespace {

// Room for an escaped 255-byte text (at most six bytes per byte).
constexpr int ESCAPED_TEXT_SIZE = 2048;

// Every text empty, every flag false, every number `port`.
void reset(PROXY_INFO& p, int port) {
    p.present = false;
    p.use_http_proxy = false;
    p.use_http_auth = false;
    p.http_server_name[0] = 0;
    p.http_server_port = port;
    p.http_user_name[0] = 0;
    p.http_user_passwd[0] = 0;
    p.use_socks_proxy = false;
    p.socks_server_name[0] = 0;
    p.socks_server_port = port;
    p.socks5_user_name[0] = 0;
    p.socks5_user_passwd[0] = 0;
    p.no_proxy[0] = 0;
    // Stays 0 whatever `port` is; only the three port fields take the argument.
    p.autodetect_protocol = 0;
    p.autodetect_server_name[0] = 0;
    p.autodetect_port = port;
}

}  // namespace

void PROXY_INFO::clear() {
    reset(*this, PROXY_DEFAULT_PORT);
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    using P = PROXY_INFO;
    // Built once, on the first call, and shared by later ones. `present` and the autodetect fields
    // have no entry, so during a parse the autodetect fields keep the zeros and empty text of the
    // reset, and `present` is worked out at the end tag.
    static const FIELD_TABLE<P> table = {
        FIELD_BOOL(P, use_http_proxy),     FIELD_BOOL(P, use_socks_proxy),  FIELD_BOOL(P, use_http_auth),
        FIELD_TEXT(P, socks_server_name),  FIELD_TEXT(P, http_server_name), FIELD_TEXT(P, socks5_user_name),
        FIELD_TEXT(P, socks5_user_passwd), FIELD_TEXT(P, http_user_name),   FIELD_TEXT(P, http_user_passwd),
        FIELD_TEXT(P, no_proxy),           FIELD_INT(P, socks_server_port), FIELD_INT(P, http_server_port),
    };
    // Zeroed, not cleared: a proxy given without a port has port 0.
    reset(*this, 0);
    // Leaving the loop means the input ended before the end tag. The fields read so far stay in
    // the record, but `present` is still false from the reset.
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/proxy_info")) {
            // Only a server name counts: a record with just a port, a user name or a use flag is
            // not present.
            present = socks_server_name[0] || http_server_name[0];
            return 0;
        }
        table.parse(xp, *this);
    }
    return ERR_XML_PARSE;
}

// The flags are derived even when parse() fails, from whatever names it had read, and the parse
// result is returned afterwards. They are only turned on: an explicit use flag without a name
// stays set.
int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int rc = parse(xp);
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return rc;
}

int PROXY_INFO::write(MIOFILE& f) const {
    // A 255-byte name escapes to at most 255 * 6 = 1530 bytes plus the terminator, so it fits in
    // 2048.
    char s5un[ESCAPED_TEXT_SIZE], s5up[ESCAPED_TEXT_SIZE];
    char hun[ESCAPED_TEXT_SIZE], hup[ESCAPED_TEXT_SIZE];
    xml_escape(socks5_user_name, s5un, sizeof(s5un));
    xml_escape(socks5_user_passwd, s5up, sizeof(s5up));
    xml_escape(http_user_name, hun, sizeof(hun));
    xml_escape(http_user_passwd, hup, sizeof(hup));

    f.printf("<proxy_info>\n");
    // A flag is written as an empty element when true and left out when false; parse() starts from
    // false, so absence reads back as false. `present` is not written, since parse() derives it
    // from the server names.
    if (use_http_proxy) f.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) f.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) f.printf("    <use_http_auth/>\n");
    f.printf(
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        socks_server_name, socks_server_port, http_server_name, http_server_port, s5un, s5up, hun, hup, no_proxy);
    if (autodetect_server_name[0]) {
        f.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    f.printf("</proxy_info>\n");
    return 0;
}
