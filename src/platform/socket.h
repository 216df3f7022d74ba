// IPv4 sockets as the network units use them: a datagram socket for the broadcast query and
// the outbound-address lookup, a TCP connection attempt with a time-out, the host's own
// addresses. One file per platform (socket_posix.cpp, socket_windows.cpp).
// Every call blocks the calling thread at most as long as its time-out; any thread may call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace trovela {

// Why a socket operation failed. The failure's text is the system's description of the fault
// (the caller names the step), except for too_long, whose text names the sizes.
enum class SocketError {
  no_socket,    // the process could not open a socket (descriptor limit and the like)
  timed_out,    // the time-out passed first
  too_long,     // a datagram longer than the buffer it was received into
  refused,      // a connection attempt was refused, or the address is unreachable
  bad_address,  // not a dotted-quad IPv4 address, or a port outside 0..65535
  failed,       // anything else
};

template <typename T = void>
using SocketResult = Result<T, SocketError>;

struct Datagram {
  std::string bytes;
  std::string sender_ip;
  int sender_port = 0;
};

enum class SocketType { datagram, stream };

// One IPv4 socket, closed when the object goes (a failure there is of no interest; callers
// that must know call close()). Move-only.
class Socket {
 public:
  static SocketResult<Socket> open(SocketType type);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  SocketResult<> set_broadcast();      // SO_BROADCAST 1
  SocketResult<> set_reuse_address();  // SO_REUSEADDR 1
  // The limit of each blocking receive or send; a limit under 1 ms counts as 1 ms (no limit
  // at all would mean waiting for ever).
  SocketResult<> set_receive_timeout(double seconds);
  SocketResult<> set_send_timeout(double seconds);
  // Binds to every local interface (0.0.0.0) on port (0: one the system picks).
  SocketResult<> bind_any(int port);
  // The port the socket is bound to.
  SocketResult<int> local_port() const;
  // The address of the local interface the socket is bound to.
  SocketResult<std::string> local_address() const;
  // A datagram socket: sets the default destination, which puts nothing on the network but
  // makes the system choose the route (and so the local address).
  SocketResult<> connect(const std::string& ip, int port);
  // One datagram, whole; to 255.255.255.255 when ip is that address (set_broadcast first).
  SocketResult<> send_to(const std::string& ip, int port, std::string_view bytes);
  // One datagram of at most max_bytes. A longer one fails as too_long and is dropped.
  SocketResult<Datagram> receive(std::size_t max_bytes);
  // Closes now; a failing close is reported.
  SocketResult<> close();

 private:
  explicit Socket(std::intptr_t handle) : _handle(handle) {}
  std::intptr_t _handle;
};

// One TCP connection attempt to ip:port, given up after timeout seconds; the connection is
// closed again at once. Fails as no_socket, timed_out, refused, bad_address or failed.
SocketResult<> tcp_connect(const std::string& ip, int port, double timeout);

// The host name resolved through the system resolver into the host's IPv4 addresses, in the
// resolver's order.
Result<std::vector<std::string>> host_ipv4_addresses();

// A host name (or dotted-quad text) resolved through the system resolver into its IPv4
// addresses, in the resolver's order. Blocks for as long as the resolver takes.
Result<std::vector<std::string>> resolve_ipv4(const std::string& host);

}  // namespace trovela
