// The parts of the IPv4 sockets that are the same on every platform: reading "a.b.c.d" and a
// port into an address, an address back into text, the host's addresses out of a resolver
// list, the shortest receive or send limit, and the failures these name. Internal to
// socket_posix.cpp and socket_windows.cpp; socket_ipv4.cpp holds them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

// The system's own structures, declared here so that this header needs no socket header.
struct sockaddr_in;  // NOLINT(readability-identifier-naming)
struct in_addr;      // NOLINT(readability-identifier-naming)
struct addrinfo;     // NOLINT(readability-identifier-naming)

namespace trovela::ipv4 {

// ip:port as an address to bind, connect or send to; bad_address when ip is not a dotted quad
// or port is outside 0..65535.
SocketResult<> to_endpoint(const std::string& ip, int port, sockaddr_in& endpoint);

// The dotted quad of address; empty when it cannot be written.
std::string text_of(const in_addr& address);

// The IPv4 addresses in a resolver's list, in its order.
std::vector<std::string> addresses_in(const addrinfo* list);

// A receive or send limit in seconds as the system is given it: never under 1 ms, since no
// limit at all would mean waiting for ever.
double bounded_limit(double seconds);

// A datagram longer than the max_bytes it was received into; received is its real length
// where the system tells it.
Failure<SocketError> too_long(std::size_t max_bytes, std::optional<std::size_t> received);

}  // namespace trovela::ipv4
