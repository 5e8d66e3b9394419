// Proxy record: zeroing parse versus clear, derived flags, the escaped
// credentials and the optional autodetect lines.
#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "runtime/proxy_info.h"
#include "tests/runtime/init_data_fixtures.h"

using namespace init_data_fixtures;

// A fresh record has ports of 80, but parse() starts from zero, so a port the text does not give
// reads as 0. Only clear() brings the 80 back, as the last step shows.
TEST(ProxyInfoParse, PortsNotGivenAreZeroAndPresenceIsDerived) {
    PROXY_INFO p;
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_EQ(p.autodetect_port, 80);

    // The text begins after the opening tag because parse() reads the children up to the closing
    // tag. The unknown element must not make it fail.
    TextParser t("<http_server_name>proxy</http_server_name><unknown>1</unknown></proxy_info>");
    ASSERT_EQ(p.parse(t.xp), 0);
    EXPECT_EQ(p.http_server_port, 0);
    EXPECT_EQ(p.socks_server_port, 0);
    EXPECT_TRUE(p.present);
    EXPECT_FALSE(p.use_http_proxy);

    // The second parse reuses the record: the server name read before must be gone, and a no_proxy
    // list alone does not count as a proxy being present.
    TextParser none("<no_proxy>localhost</no_proxy></proxy_info>");
    ASSERT_EQ(p.parse(none.xp), 0);
    EXPECT_FALSE(p.present);
    EXPECT_STREQ(p.http_server_name, "");

    p.clear();
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_STREQ(p.no_proxy, "");
}

TEST(ProxyInfoParse, ConfigTurnsOnNamedProxies) {
    struct Case {
        const char* body;
        bool http, socks, auth;
    };
    const Case cases[] = {
        {"<http_server_name>h</http_server_name>", true, false, false},
        {"<socks_server_name>s</socks_server_name>", false, true, false},
        {"<http_user_name>u</http_user_name>", false, false, true},
        {"<use_socks_proxy/>", false, true, false},
    };
    // Each body holds a single element, so a flag that comes up can only stem from that one: a
    // server name turns on its own proxy, a user name turns on authentication but no proxy.
    for (const Case& c : cases) {
        std::string text = std::string(c.body) + "</proxy_info>";
        TextParser t(text.c_str());
        PROXY_INFO p;
        ASSERT_EQ(p.parse_config(t.xp), 0) << c.body;
        EXPECT_EQ(p.use_http_proxy, c.http) << c.body;
        EXPECT_EQ(p.use_socks_proxy, c.socks) << c.body;
        EXPECT_EQ(p.use_http_auth, c.auth) << c.body;
    }
}

TEST(ProxyInfoParse, EndOfInputIsAnError) {
    TextParser t("<http_server_name>proxy</http_server_name>");
    PROXY_INFO p;
    EXPECT_EQ(p.parse(t.xp), ERR_XML_PARSE);
    EXPECT_STREQ(p.http_server_name, "proxy");  // kept what was read
}

TEST(ProxyInfoWrite, EscapedCredentialsAndRoundTrip) {
    PROXY_INFO p;
    fill_proxy_info(p);
    std::string text = write_to_string([&](MIOFILE& f) { p.write(f); });
    // Only the ampersand and the opening angle bracket are escaped; the closing bracket and the
    // quote are written as they are.
    EXPECT_NE(text.find("    <http_user_name>ann&amp;co</http_user_name>\n"
                        "    <http_user_passwd>p&lt;ss>&amp;w\"rd</http_user_passwd>\n"),
              std::string::npos);
    EXPECT_EQ(text.find("autodetect"), std::string::npos);

    // write() puts out the opening tag, which parse() expects to have been consumed already, so
    // that line is cut off first.
    std::string body = text.substr(strlen("<proxy_info>\n"));
    TextParser t(body.c_str());
    PROXY_INFO back;
    ASSERT_EQ(back.parse(t.xp), 0);
    // Comparing the two texts covers each written field without listing them here.
    EXPECT_EQ(write_to_string([&](MIOFILE& f) { back.write(f); }), text);
}

TEST(ProxyInfoWrite, AutodetectLinesOnlyWithAServer) {
    PROXY_INFO p;
    p.autodetect_protocol = 1;
    set_text(p.autodetect_server_name, "wpad.example");
    p.autodetect_port = 8080;
    // Apart from autodetection the record is untouched, so this also pins the defaults: empty
    // names are written as empty elements, and the ports as 80.
    EXPECT_EQ(write_to_string([&](MIOFILE& f) { p.write(f); }),
              "<proxy_info>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name></http_server_name>\n"
              "    <http_server_port>80</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd></socks5_user_passwd>\n"
              "    <http_user_name></http_user_name>\n"
              "    <http_user_passwd></http_user_passwd>\n"
              "    <no_proxy></no_proxy>\n"
              "    <autodetect_protocol>1</autodetect_protocol>\n"
              "    <autodetect_server_name>wpad.example</autodetect_server_name>\n"
              "    <autodetect_port>8080</autodetect_port>\n"
              "</proxy_info>\n");
}
