// The test server's sockets on POSIX: descriptors, poll, and a pipe as the stop signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/http_test_server_io.h"

namespace trovela::test::http_io {
namespace {

int fd_of(Socket socket) { return static_cast<int>(socket); }
std::string error_text() { return std::strerror(errno); }

class PlainStream : public Stream {
 public:
  explicit PlainStream(Socket socket) : fd_(fd_of(socket)) {}
  long read(char* buffer, std::size_t size) override {
    // A signal can interrupt the call before anything has moved, so EINTR repeats it instead of
    // reaching the caller as a failure.
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
  }
  long write(const char* data, std::size_t size) override {
    for (;;) {
      // MSG_NOSIGNAL turns a vanished peer into an error code, hence kFailed; without it SIGPIPE
      // would by default end the test process.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWantWrite : kFailed;
    }
  }
  void finish() override { ::shutdown(fd_, SHUT_WR); }

 private:
  // Borrowed: this class does not close it.
  int fd_;
};

}  // namespace

Socket listen_on(const std::string& address, int port, int& bound_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + error_text());
  // Lets a fixed port be bound again while earlier connections on it linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string why;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    why = "not an IPv4 address";
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
             ::listen(fd, 512) != 0) {
    // The text is built here, before the close below can change errno.
    why = "cannot listen on port " + std::to_string(port) + ": " + error_text();
  }
  if (!why.empty()) {
    ::close(fd);
    throw std::runtime_error(why);
  }
  // With port 0 the system picks the port at bind, and getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = ntohs(addr.sin_port);
  return fd;
}

void make_stop_pair(Socket pair[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + error_text());
  pair[0] = fds[0];
  pair[1] = fds[1];
}

// The byte stays unread in the pipe, so poll keeps reporting the read end to every thread, now and
// later.
void wake(Socket writer) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_of(writer), &byte, 1);
}

Socket accept_from(Socket listener) {
  // Non-blocking, because a thread stuck in recv would not notice the stop signal.
  const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return fd < 0 ? kNoSocket : fd;
}

void close_socket(Socket socket) {
  if (socket != kNoSocket) ::close(fd_of(socket));
}

void shutdown_write(Socket socket) { ::shutdown(fd_of(socket), SHUT_WR); }

long receive(Socket socket, char* buffer, std::size_t size) {
  return PlainStream(socket).read(buffer, size);
}

long send_some(Socket socket, const char* data, std::size_t size) {
  return PlainStream(socket).write(data, size);
}

Wait wait_on(Socket socket, bool for_write, Socket stop, int timeout_ms) {
  const short events = for_write ? POLLOUT : POLLIN;
  for (;;) {
    // The stop end is listed and checked first, so a stop wins over ready data. With kNoSocket it
    // is the one entry polled, which makes the wait a pause that a stop cuts short.
    pollfd fds[2] = {{fd_of(stop), POLLIN, 0}, {fd_of(socket), events, 0}};
    const int n = ::poll(fds, socket == kNoSocket ? 1 : 2, timeout_ms);
    // Starts over with the full timeout_ms.
    if (n < 0 && errno == EINTR) continue;
    // A failed poll counts as stopped, so callers quit rather than loop on it.
    if (n < 0 || fds[0].revents != 0) return Wait::stopped;
    if (n == 0) return Wait::timed_out;
    // An error or a hang-up is "ready" too: the next call tells which.
    return Wait::ready;
  }
}

std::unique_ptr<Stream> plain_stream(Socket socket) {
  return std::make_unique<PlainStream>(socket);
}

}  // namespace trovela::test::http_io
