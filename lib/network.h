// Minimal IPv4/IPv6 socket helpers. The one used by the supervisor is
// quern_get_port, which asks the system for a TCP port that is free at that
// moment (used for the VM's forwarded ports and remote desktop).
//
// Sockets are created close-on-exec so VBoxManage children never hold them.
// Addresses travel in a sockaddr_storage. socket_error_str keeps its text
// in a static buffer (one thread only); everything else is thread-safe.
#ifndef QUERN_LIB_NETWORK_H
#define QUERN_LIB_NETWORK_H

#include <sys/socket.h>

// A free TCP port, in host byte order, on 127.0.0.1 (or on every address
// when `is_remote`). 0; the error of quern_socket; ERR_BIND.
int quern_get_port(bool is_remote, int& port);

// Stream socket of `family`, close-on-exec. 0 or ERR_SOCKET.
int quern_socket(int& fd, int family);

// Sets (true) or clears O_NONBLOCK. 0 or ERR_FCNTL.
int quern_socket_asynch(int fd, bool asynch);

int quern_close_socket(int fd);

// Pending error of the socket (SO_ERROR), 0 when none.
int get_socket_error(int fd);

// First IPv4 TCP address of `name`. 0, or getaddrinfo's error code.
int resolve_hostname(const char* name, sockaddr_storage& addr);

// A literal IPv4 address, else a literal IPv6 address, else the resolver.
int resolve_hostname_or_ip_addr(const char* name, sockaddr_storage& addr);

// 127.0.0.1 or ::1.
bool is_localhost(sockaddr_storage& addr);

// Same family and same address bytes (ports are not compared).
bool same_ip_addr(sockaddr_storage& a, sockaddr_storage& b);

// Text for the resolver's last error (h_errno).
const char* socket_error_str();

// Nothing to do on this platform: the resolver rereads its configuration.
void reset_dns();

#endif
