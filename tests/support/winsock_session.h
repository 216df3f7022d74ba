// Winsock is started once per test process, before the first socket, and left running.
#pragma once
#include <winsock2.h>

#include <stdexcept>

namespace trovela::test {

inline void winsock_session() {
  static const bool started = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    return true;
  }();
  (void)started;
}

}  // namespace trovela::test
