// The IPv4 sockets on POSIX systems (BSD sockets; MSG_TRUNC tells an over-long datagram).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/socket.h"
#include "platform/socket_ipv4.h"
#include "platform/unique_fd.h"

namespace trovela {
namespace {

std::string message(int error) { return std::system_category().message(error); }

Failure<SocketError> failure_of(int error) {
  return fail(error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM
                  ? SocketError::no_socket
                  : SocketError::failed,
              message(error));
}

timeval to_timeval(double seconds) {
  const double bounded = ipv4::bounded_limit(seconds);
  timeval value{};
  value.tv_sec = static_cast<time_t>(bounded);
  value.tv_usec = static_cast<suseconds_t>((bounded - static_cast<double>(value.tv_sec)) * 1e6);
  return value;
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

SocketResult<> set_option(std::intptr_t handle, int name, const void* value, socklen_t size) {
  if (::setsockopt(fd_of(handle), SOL_SOCKET, name, value, size) != 0) return failure_of(errno);
  return {};
}

}  // namespace

SocketResult<Socket> Socket::open(SocketType type) {
  const int kind = type == SocketType::datagram ? SOCK_DGRAM : SOCK_STREAM;
  const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    return fail(SocketError::no_socket, message(error));
  }
  return Socket(fd);
}

Socket::Socket(Socket&& other) noexcept : _handle(std::exchange(other._handle, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (_handle >= 0) ::close(fd_of(_handle));
    _handle = std::exchange(other._handle, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (_handle >= 0) ::close(fd_of(_handle));
}

SocketResult<> Socket::set_broadcast() {
  const int on = 1;
  return set_option(_handle, SO_BROADCAST, &on, sizeof on);
}

SocketResult<> Socket::set_reuse_address() {
  const int on = 1;
  return set_option(_handle, SO_REUSEADDR, &on, sizeof on);
}

SocketResult<> Socket::set_receive_timeout(double seconds) {
  const timeval limit = to_timeval(seconds);
  return set_option(_handle, SO_RCVTIMEO, &limit, sizeof limit);
}

SocketResult<> Socket::set_send_timeout(double seconds) {
  const timeval limit = to_timeval(seconds);
  return set_option(_handle, SO_SNDTIMEO, &limit, sizeof limit);
}

SocketResult<> Socket::bind_any(int port) {
  sockaddr_in local{};
  if (auto valid = ipv4::to_endpoint("0.0.0.0", port, local); !valid) return valid;
  if (::bind(fd_of(_handle), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return failure_of(errno);
  }
  return {};
}

SocketResult<int> Socket::local_port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_of(_handle), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return failure_of(errno);
  }
  return static_cast<int>(ntohs(local.sin_port));
}

SocketResult<std::string> Socket::local_address() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_of(_handle), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return failure_of(errno);
  }
  std::string text = ipv4::text_of(local.sin_addr);
  if (text.empty()) return failure_of(errno);
  return text;
}

SocketResult<> Socket::connect(const std::string& ip, int port) {
  sockaddr_in remote{};
  if (auto valid = ipv4::to_endpoint(ip, port, remote); !valid) return valid;
  if (::connect(fd_of(_handle), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return failure_of(errno);
  }
  return {};
}

SocketResult<> Socket::send_to(const std::string& ip, int port, std::string_view bytes) {
  sockaddr_in remote{};
  if (auto valid = ipv4::to_endpoint(ip, port, remote); !valid) return valid;
  ssize_t sent;
  do {
    sent = ::sendto(fd_of(_handle), bytes.data(), bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return fail(SocketError::timed_out, message(error));
    }
    return failure_of(error);
  }
  return {};
}

SocketResult<Datagram> Socket::receive(std::size_t max_bytes) {
  std::string buffer(max_bytes, '\0');
  sockaddr_in sender{};
  socklen_t sender_size = sizeof sender;
  ssize_t received;
  do {
    sender_size = sizeof sender;
    // MSG_TRUNC: the result is the datagram's real length, so a longer one is told apart from
    // one that fills the buffer exactly.
    received = ::recvfrom(fd_of(_handle), buffer.data(), buffer.size(), MSG_TRUNC,
                          reinterpret_cast<sockaddr*>(&sender), &sender_size);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return fail(SocketError::timed_out, message(error));
    }
    return failure_of(error);
  }
  if (static_cast<std::size_t>(received) > max_bytes) {
    return ipv4::too_long(max_bytes, static_cast<std::size_t>(received));
  }
  buffer.resize(static_cast<std::size_t>(received));
  return Datagram{std::move(buffer), ipv4::text_of(sender.sin_addr), ntohs(sender.sin_port)};
}

SocketResult<> Socket::close() {
  const int fd = fd_of(std::exchange(_handle, -1));
  if (fd >= 0 && ::close(fd) != 0) return failure_of(errno);
  return {};
}

SocketResult<> tcp_connect(const std::string& ip, int port, double timeout) {
  sockaddr_in remote{};
  if (auto valid = ipv4::to_endpoint(ip, port, remote); !valid) return valid;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int error = errno;
    return fail(SocketError::no_socket, message(error));
  }
  const UniqueFd owner(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return {};
  if (errno != EINPROGRESS) {
    const int error = errno;
    return fail(SocketError::refused, message(error));
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout > 0.0 ? timeout : 0.0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failure_of(errno);
    if (ready == 0) return fail(SocketError::timed_out, "connection timed out");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return failure_of(errno);
    if (error != 0) return fail(SocketError::refused, message(error));
    return {};
  }
}

Result<std::vector<std::string>> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); error != 0) {
    return fail(std::string("getaddrinfo: ") + ::gai_strerror(error));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  return ipv4::addresses_in(list);
}

Result<std::vector<std::string>> host_ipv4_addresses() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return fail("gethostname: " + message(errno));
  return resolve_ipv4(name);
}

}  // namespace trovela
