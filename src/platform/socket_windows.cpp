// The IPv4 sockets on Windows (Winsock 2, started once per process on first use). Unlike BSD
// sockets, a datagram longer than the buffer fails with WSAEMSGSIZE, SO_RCVTIMEO and
// SO_SNDTIMEO take milliseconds as a DWORD, and a connect with a time-out is a non-blocking
// connect followed by select(). A datagram socket has SIO_UDP_CONNRESET turned off: otherwise
// an ICMP "port unreachable" for an earlier datagram fails its next receive with WSAECONNRESET.
#include <winsock2.h>
// (after <winsock2.h>, which must come first)
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/socket.h"
#include "platform/socket_ipv4.h"
#include "platform/text_windows.h"

namespace trovela {
namespace {

// Started on first use and left running: the process's sockets may be in use on any thread
// until it ends.
std::optional<std::string> winsock_started() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    WSADATA data;
    if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
      return "WSAStartup: " + win::error_text(static_cast<DWORD>(error));
    }
    return std::nullopt;
  }();
  return failure;
}

std::string message(int error) { return win::error_text(static_cast<DWORD>(error)); }

Failure<SocketError> failure_of(int error) {
  return fail(
      error == WSAEMFILE || error == WSAENOBUFS ? SocketError::no_socket : SocketError::failed,
      message(error));
}

Failure<SocketError> last_failure() { return failure_of(::WSAGetLastError()); }

DWORD to_milliseconds(double seconds) {
  const double ms = std::floor(ipv4::bounded_limit(seconds) * 1000.0);
  return ms > 4.0e9 ? DWORD{4000000000u} : static_cast<DWORD>(ms);
}

SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }
constexpr std::intptr_t kNone = -1;

SocketResult<> set_option(std::intptr_t handle, int name, const void* value, int size) {
  if (::setsockopt(socket_of(handle), SOL_SOCKET, name, static_cast<const char*>(value), size) !=
      0) {
    return last_failure();
  }
  return {};
}

SocketResult<std::intptr_t> open_socket(int type) {
  if (auto failure = winsock_started()) return fail(SocketError::no_socket, *failure);
  // Overlapped, as socket() makes them: SO_RCVTIMEO and SO_SNDTIMEO work only on such sockets.
  const SOCKET s =
      ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(SocketError::no_socket, message(::WSAGetLastError()));
  return static_cast<std::intptr_t>(s);
}

}  // namespace

SocketResult<Socket> Socket::open(SocketType type) {
  auto handle = open_socket(type == SocketType::datagram ? SOCK_DGRAM : SOCK_STREAM);
  if (!handle) return forward_failure(handle);
  Socket socket(*handle);
  if (type == SocketType::datagram) {
    // A broadcast reaches hosts with nothing on the port, whose "port unreachable" would end the
    // discovery's wait for the server's answer with a reset instead of the answer.
    BOOL report_resets = FALSE;
    DWORD returned = 0;
    // A system that refuses the control has no such reports to turn off (Wine lets the receive
    // time out): the socket is used all the same.
    ::WSAIoctl(socket_of(*handle), SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr,
               0, &returned, nullptr, nullptr);
  }
  return socket;
}

Socket::Socket(Socket&& other) noexcept : _handle(std::exchange(other._handle, kNone)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (_handle != kNone) ::closesocket(socket_of(_handle));
    _handle = std::exchange(other._handle, kNone);
  }
  return *this;
}

Socket::~Socket() {
  if (_handle != kNone) ::closesocket(socket_of(_handle));
}

SocketResult<> Socket::set_broadcast() {
  const BOOL on = TRUE;
  return set_option(_handle, SO_BROADCAST, &on, sizeof on);
}

SocketResult<> Socket::set_reuse_address() {
  const BOOL on = TRUE;
  return set_option(_handle, SO_REUSEADDR, &on, sizeof on);
}

SocketResult<> Socket::set_receive_timeout(double seconds) {
  const DWORD limit = to_milliseconds(seconds);
  return set_option(_handle, SO_RCVTIMEO, &limit, sizeof limit);
}

SocketResult<> Socket::set_send_timeout(double seconds) {
  const DWORD limit = to_milliseconds(seconds);
  return set_option(_handle, SO_SNDTIMEO, &limit, sizeof limit);
}

SocketResult<> Socket::bind_any(int port) {
  sockaddr_in local{};
  if (auto valid = ipv4::to_endpoint("0.0.0.0", port, local); !valid) return valid;
  if (::bind(socket_of(_handle), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return last_failure();
  }
  return {};
}

SocketResult<int> Socket::local_port() const {
  sockaddr_in local{};
  int length = sizeof local;
  if (::getsockname(socket_of(_handle), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return last_failure();
  }
  return static_cast<int>(ntohs(local.sin_port));
}

SocketResult<std::string> Socket::local_address() const {
  sockaddr_in local{};
  int length = sizeof local;
  if (::getsockname(socket_of(_handle), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return last_failure();
  }
  std::string text = ipv4::text_of(local.sin_addr);
  if (text.empty()) return last_failure();
  return text;
}

SocketResult<> Socket::connect(const std::string& ip, int port) {
  sockaddr_in remote{};
  if (auto valid = ipv4::to_endpoint(ip, port, remote); !valid) return valid;
  if (::connect(socket_of(_handle), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) !=
      0) {
    return last_failure();
  }
  return {};
}

SocketResult<> Socket::send_to(const std::string& ip, int port, std::string_view bytes) {
  sockaddr_in remote{};
  if (auto valid = ipv4::to_endpoint(ip, port, remote); !valid) return valid;
  const int sent = ::sendto(socket_of(_handle), bytes.data(), static_cast<int>(bytes.size()), 0,
                            reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  if (sent == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (error == WSAETIMEDOUT) return fail(SocketError::timed_out, message(error));
    return failure_of(error);
  }
  return {};
}

SocketResult<Datagram> Socket::receive(std::size_t max_bytes) {
  std::string buffer(max_bytes, '\0');
  sockaddr_in sender{};
  int sender_size = sizeof sender;
  const int received =
      ::recvfrom(socket_of(_handle), buffer.data(), static_cast<int>(buffer.size()), 0,
                 reinterpret_cast<sockaddr*>(&sender), &sender_size);
  if (received == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (error == WSAETIMEDOUT) return fail(SocketError::timed_out, message(error));
    // Winsock keeps the first max_bytes and drops the rest, without telling the real length.
    if (error == WSAEMSGSIZE) {
      return ipv4::too_long(max_bytes, std::nullopt);
    }
    return failure_of(error);
  }
  buffer.resize(static_cast<std::size_t>(received));
  return Datagram{std::move(buffer), ipv4::text_of(sender.sin_addr), ntohs(sender.sin_port)};
}

SocketResult<> Socket::close() {
  const std::intptr_t handle = std::exchange(_handle, kNone);
  if (handle != kNone && ::closesocket(socket_of(handle)) != 0) return last_failure();
  return {};
}

SocketResult<> tcp_connect(const std::string& ip, int port, double timeout) {
  sockaddr_in remote{};
  if (auto valid = ipv4::to_endpoint(ip, port, remote); !valid) return valid;
  const auto handle = open_socket(SOCK_STREAM);
  if (!handle) return forward_failure(handle);
  const SOCKET s = socket_of(*handle);
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } const closer{s};
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return last_failure();
  if (::connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return {};
  if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
    return fail(SocketError::refused, message(error));
  }
  const double bounded = std::isfinite(timeout) && timeout > 0.0 ? timeout : 0.0;
  timeval limit{};
  limit.tv_sec = static_cast<long>(bounded);
  limit.tv_usec = static_cast<long>((bounded - static_cast<double>(limit.tv_sec)) * 1e6);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  // A refused connection shows in the exception set, an established one in the write set.
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready == SOCKET_ERROR) return last_failure();
  if (ready == 0) return fail(SocketError::timed_out, "connection timed out");
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return last_failure();
  }
  if (error != 0 || FD_ISSET(s, &failed)) {
    return fail(SocketError::refused, message(error != 0 ? error : WSAECONNREFUSED));
  }
  return {};
}

Result<std::vector<std::string>> resolve_ipv4(const std::string& host) {
  if (auto failure = winsock_started()) return fail(*failure);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); error != 0) {
    return fail("getaddrinfo: " + message(error));
  }
  std::vector<std::string> addresses = ipv4::addresses_in(list);
  ::freeaddrinfo(list);
  return addresses;
}

Result<std::vector<std::string>> host_ipv4_addresses() {
  if (auto failure = winsock_started()) return fail(*failure);
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return fail("gethostname: " + message(::WSAGetLastError()));
  }
  return resolve_ipv4(name);
}

}  // namespace trovela
