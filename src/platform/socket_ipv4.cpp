// The IPv4 socket code that is the same on every platform (see socket_ipv4.h). Only the
// headers that declare the BSD address calls differ.
#include "platform/socket_ipv4.h"

#ifdef _WIN32
#include <winsock2.h>
// (after <winsock2.h>, which must come first)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cmath>
#include <cstdint>
#include <utility>

namespace trovela::ipv4 {

SocketResult<> to_endpoint(const std::string& ip, int port, sockaddr_in& endpoint) {
  endpoint = sockaddr_in{};
  endpoint.sin_family = AF_INET;
  if (port >= 0 && port <= 65535 && ::inet_pton(AF_INET, ip.c_str(), &endpoint.sin_addr) == 1) {
    endpoint.sin_port = htons(static_cast<std::uint16_t>(port));
    return {};
  }
  return fail(SocketError::bad_address,
              "not an IPv4 address and port: " + ip + ":" + std::to_string(port));
}

std::string text_of(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}

std::vector<std::string> addresses_in(const addrinfo* list) {
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    std::string text = text_of(address->sin_addr);
    if (!text.empty()) addresses.push_back(std::move(text));
  }
  return addresses;
}

double bounded_limit(double seconds) {
  return std::isfinite(seconds) && seconds > 0.001 ? seconds : 0.001;
}

Failure<SocketError> too_long(std::size_t max_bytes, std::optional<std::size_t> received) {
  if (received) {
    return fail(SocketError::too_long, "datagram of " + std::to_string(*received) +
                                           " bytes is longer than " + std::to_string(max_bytes));
  }
  return fail(SocketError::too_long,
              "datagram is longer than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace trovela::ipv4
