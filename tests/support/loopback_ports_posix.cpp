/*
 * Makes the misbehaving ports with POSIX sockets: each constructor binds to a port the kernel
 * picks, reads the number back and holds the descriptor until the destructor closes it, which is
 * what keeps the port taken.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/loopback_ports.h"

namespace trovela::test {
namespace {
// The port stays 0 from the zeroed struct, which asks bind for a free one.
sockaddr_in loopback() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}
}  // namespace

ClosedPort::ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback();
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socket_ = fd;
  port_ = port_of(fd);
}

ClosedPort::~ClosedPort() { ::close(static_cast<int>(socket_)); }

BlackHole::BlackHole() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback();
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 0);
  listener_ = fd;
  port_ = port_of(fd);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // With a backlog of 0 Linux still admits one connection, so one filler takes that place and the
  // others meet a full queue.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect whose SYN is dropped would otherwise hold up the
    // constructor.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(filler);
  }
}

BlackHole::~BlackHole() {
  for (auto fd : fillers_) ::close(static_cast<int>(fd));
  ::close(static_cast<int>(listener_));
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace trovela::test
