// Socket helpers: free-port query, socket creation, name resolution.
#include "lib/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lib/error_numbers.h"

// Close-on-exec is set in the socket call itself, not by a later fcntl, so a child forked and
// exec'd by another thread in between cannot inherit the descriptor. On failure fd is left
// negative and there is nothing to close.
int quern_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    return 0;
}

// Binds a throwaway socket to port 0, then asks the system which number it got. The socket does
// not listen, and port is written only on success.
int quern_get_port(bool is_remote, int& port) {
    int sock;
    int retval = quern_socket(sock, AF_INET);
    if (retval) return retval;
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = 0;  // the system picks a free port
    // The port is tested on the address that will be used: a port free on loopback may still be
    // taken on another interface.
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        perror("bind");
        close(sock);
        return ERR_BIND;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        perror("getsockname");
        close(sock);
        return ERR_BIND;
    }
    // Gives the port back so that the real user can bind it. Nothing reserves the number from here
    // on, so it should be used soon.
    close(sock);
    // The socket address holds the port in network byte order: bytes 0x1F 0x90 become 8080.
    port = ntohs(addr.sin_port);
    return 0;
}

// Reads the flags first and changes one bit, so other status flags of the descriptor survive.
int quern_socket_asynch(int fd, bool asynch) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    flags = asynch ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

int quern_close_socket(int fd) {
    return close(fd);
}

// Reading SO_ERROR also clears it, so a second call reports 0 unless a new error came up. If
// getsockopt itself fails, its errno is returned; both results are errno values.
int get_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

int resolve_hostname(const char* name, sockaddr_storage& addr) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int retval = getaddrinfo(name, nullptr, &hints, &res);
    if (retval) {
        perror("getaddrinfo");
        return retval;
    }
    memset(&addr, 0, sizeof(addr));
    // Copies no more than the resolver supplied and no more than addr holds; the rest stays zero
    // from the memset. This must happen before freeaddrinfo, which releases the result.
    size_t n = res->ai_addrlen < sizeof(addr) ? res->ai_addrlen : sizeof(addr);
    memcpy(&addr, res->ai_addr, n);
    freeaddrinfo(res);
    return 0;
}

// Literals are tried first, so they need no name lookup. The port stays 0 for the caller to fill
// in.
int resolve_hostname_or_ip_addr(const char* name, sockaddr_storage& addr) {
    memset(&addr, 0, sizeof(addr));
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    if (inet_pton(AF_INET, name, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return 0;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET6, name, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return 0;
    }
    return resolve_hostname(name, addr);
}

bool is_localhost(sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        return v4->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    if (addr.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

bool same_ip_addr(sockaddr_storage& a, sockaddr_storage& b) {
    // An IPv4 address and its IPv6-mapped form differ in family and so count as different.
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(&a);
        const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(&b);
        return memcmp(&x->sin_addr, &y->sin_addr, 4) == 0;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    return false;
}

const char* socket_error_str() {
    static char buf[80];
    switch (h_errno) {
        case HOST_NOT_FOUND:
            return "host not found";
        case TRY_AGAIN:
            return "host not found or server failure";
        case NO_RECOVERY:
            return "a nonrecoverable error occurred";
        case NO_DATA:
            return "valid name, no data record of requested type";
        case NETDB_INTERNAL:
            // Both formatted texts share buf, so the next such call overwrites a pointer returned
            // earlier; the literal texts stay valid.
            snprintf(buf, sizeof(buf), "network internal error %d", errno);
            return buf;
        default:
            snprintf(buf, sizeof(buf), "error %d", h_errno);
            return buf;
    }
}

void reset_dns() {}
