/*
 * Makes the same misbehaving ports with Winsock. The constructors call winsock_session() before
 * their first socket call, since Winsock refuses sockets until it is started. Handles are kept as
 * std::intptr_t, so the shared header needs no Winsock types, and as_socket turns them back for
 * closing.
 */
#include <winsock2.h>
// (after <winsock2.h>, which must come first)
#include <windows.h>

#include "support/loopback_ports.h"
#include "support/winsock_session.h"

namespace trovela::test {
namespace {
SOCKET as_socket(std::intptr_t value) { return static_cast<SOCKET>(value); }

sockaddr_in loopback() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int port_of(SOCKET socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}
}  // namespace

ClosedPort::ClosedPort() {
  winsock_session();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = loopback();
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socket_ = static_cast<std::intptr_t>(s);
  port_ = port_of(s);
}

ClosedPort::~ClosedPort() { ::closesocket(as_socket(socket_)); }

BlackHole::BlackHole() {
  winsock_session();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = loopback();
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(s, 0);
  listener_ = static_cast<std::intptr_t>(s);
  port_ = port_of(s);
  addr.sin_port = htons(static_cast<u_short>(port_));
  for (int i = 0; i < 3; ++i) {
    const SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Winsock's socket() takes no non-blocking flag, so the mode is set here, before connect,
    // which could otherwise wait on the full queue.
    u_long non_blocking = 1;
    ::ioctlsocket(filler, FIONBIO, &non_blocking);
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(static_cast<std::intptr_t>(filler));
  }
}

BlackHole::~BlackHole() {
  for (auto s : fillers_) ::closesocket(as_socket(s));
  ::closesocket(as_socket(listener_));
}

// Windows code can read the Win32 environment or the C runtime's own copy, which getenv uses; both
// are written so that they agree.
void set_env(const std::string& name, const std::string& value) {
  SetEnvironmentVariableA(name.c_str(), value.c_str());
  _putenv_s(name.c_str(), value.c_str());
}

void unset_env(const std::string& name) {
  // A null value deletes the variable from the Win32 environment; for _putenv_s an empty string is
  // the way to remove it.
  SetEnvironmentVariableA(name.c_str(), nullptr);
  _putenv_s(name.c_str(), "");
}

}  // namespace trovela::test
