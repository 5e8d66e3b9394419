/*
 * Checks the socket and address helpers against the local network stack, reading descriptor flags
 * back through fcntl and trying a port with bind. The address tests use numeric literals, so they
 * do not depend on a name server. The error text test sets h_errno and errno by hand, because
 * socket_error_str takes no argument and reads them itself.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"

namespace {

TEST(GetPort, LoopbackPortIsFreeToBind) {
    int port = 0;
    ASSERT_EQ(quern_get_port(false, port), 0);
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65536);

    int fd;
    ASSERT_EQ(quern_socket(fd, AF_INET), 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind can succeed only if quern_get_port no longer holds the port it reported.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "port " << port;
    quern_close_socket(fd);

    ASSERT_EQ(quern_get_port(true, port), 0);
    EXPECT_GT(port, 0);
}

TEST(Socket, CloseOnExecAndNonBlockingToggle) {
    int fd;
    ASSERT_EQ(quern_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(quern_socket_asynch(fd, true), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(quern_socket_asynch(fd, false), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(get_socket_error(fd), 0);
    quern_close_socket(fd);
    // fd keeps its old number after the close but names no open descriptor, so fcntl fails.
    EXPECT_EQ(quern_socket_asynch(fd, true), ERR_FCNTL);  // closed descriptor
}

TEST(Addresses, LiteralsLocalhostAndComparison) {
    struct Case {
        const char* name;
        int family;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, true},
        {"10.1.2.3", AF_INET, false},
        {"::1", AF_INET6, true},
        {"fe80::1", AF_INET6, false},
    };
    for (const Case& c : cases) {
        sockaddr_storage a;
        ASSERT_EQ(resolve_hostname_or_ip_addr(c.name, a), 0) << c.name;
        EXPECT_EQ(a.ss_family, c.family) << c.name;
        EXPECT_EQ(is_localhost(a), c.local) << c.name;
        sockaddr_storage b;
        // A second lookup fills a separate structure, so the comparison is not of an object with
        // itself.
        resolve_hostname_or_ip_addr(c.name, b);
        EXPECT_TRUE(same_ip_addr(a, b)) << c.name;
    }
    sockaddr_storage v4, other_v4, v6;
    resolve_hostname_or_ip_addr("127.0.0.1", v4);
    resolve_hostname_or_ip_addr("127.0.0.2", other_v4);
    resolve_hostname_or_ip_addr("::1", v6);
    EXPECT_FALSE(same_ip_addr(v4, other_v4));
    // Both are loopback addresses, yet different families must not compare equal.
    EXPECT_FALSE(same_ip_addr(v4, v6));
}

TEST(Addresses, ResolverErrorTexts) {
    struct Case {
        int h_err;
        const char* text;
    };
    // The last row uses a number that matches none of the named codes, to reach the fallback text.
    const Case cases[] = {
        {HOST_NOT_FOUND, "host not found"},
        {TRY_AGAIN, "host not found or server failure"},
        {NO_RECOVERY, "a nonrecoverable error occurred"},
        {NO_DATA, "valid name, no data record of requested type"},
        {77, "error 77"},
    };
    for (const Case& c : cases) {
        h_errno = c.h_err;
        EXPECT_STREQ(socket_error_str(), c.text);
    }
    h_errno = NETDB_INTERNAL;
    // NETDB_INTERNAL means that the cause is in errno, so both are set and the 5 must appear in
    // the text.
    errno = 5;
    EXPECT_STREQ(socket_error_str(), "network internal error 5");
}

}  // namespace
