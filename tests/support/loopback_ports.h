// Loopback ports that misbehave on purpose, for the HTTP client's tests, and the environment
// variables those tests set. One implementation per platform (loopback_ports_posix.cpp,
// loopback_ports_windows.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace trovela::test {

// A loopback port where nothing listens: bound, never listened on, so no one else takes it
// while the test runs.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  std::intptr_t socket_ = -1;
  int port_ = 0;
};

// A loopback listener whose accept queue is full and never drained: the Linux kernel drops
// further SYNs (also under Wine, whose sockets are the host's), so a new connection attempt
// times out instead of being refused.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  int port() const { return port_; }

 private:
  std::intptr_t listener_ = -1;
  int port_ = 0;
  std::vector<std::intptr_t> fillers_;
};

// Sets (or, with unset, removes) a variable of this process's environment.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace trovela::test
