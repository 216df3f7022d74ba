// The packaged-build network self-test: checks once, on the main thread before any window or
// other thread exists, that the network facilities work inside the shipped distributable.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "config.h"
#include "main.h"
#include "network.h"
#include "platform/http_client.h"
#include "platform/log.h"

namespace trovela {
namespace {

const std::string kRule(40, '=');
constexpr double kHttpTimeout = 5.0;  // seconds, for connecting and for each wait for data
constexpr time_t kTcpTimeout = 2;     // seconds

// Empty text on success, else the failure of the step.
using Outcome = std::string;

Outcome errno_outcome(const char* step) {
  return std::string(step) + ": " + std::system_category().message(errno);
}

// Creates a socket, applies the options and closes it; a failing close counts as a failure.
template <typename Options>
Outcome socket_round_trip(int type, Options&& options) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_outcome("socket");
  Outcome outcome = options(fd);
  if (::close(fd) != 0 && outcome.empty()) outcome = errno_outcome("close");
  return outcome;
}

bool test_local_ip() {
  try {
    const std::optional<std::string> ip = NetworkManager::get_local_ip();
    log_line("[TEST] Local IP: " + ip.value_or("None"));
    return ip.has_value();
  } catch (const std::exception& error) {
    log_line(std::string("[TEST] Local IP: FAILED - ") + error.what());
    return false;
  }
}

bool test_http(const std::string& echo_url) {
  try {
    HttpRequest request;
    request.url = echo_url;
    request.timeout = kHttpTimeout;
    const HttpResponse response = http_get(request);
    if (!response.ok()) {
      log_line("[TEST] HTTP request: FAILED - " + response.error);
      return false;
    }
    log_line("[TEST] HTTP request: OK (status " + std::to_string(response.status) + ")");
    return true;
  } catch (const std::exception& error) {
    log_line(std::string("[TEST] HTTP request: FAILED - ") + error.what());
    return false;
  }
}

bool report(const char* name, const Outcome& outcome) {
  if (outcome.empty()) {
    log_line(std::string("[TEST] ") + name + ": OK");
    return true;
  }
  log_line(std::string("[TEST] ") + name + ": FAILED - " + outcome);
  return false;
}

bool test_udp_socket() {
  return report("UDP socket", socket_round_trip(SOCK_DGRAM, [](int fd) -> Outcome {
                  const int on = 1;
                  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
                    return errno_outcome("SO_BROADCAST");
                  }
                  return {};
                }));
}

bool test_tcp_socket() {
  return report("TCP socket", socket_round_trip(SOCK_STREAM, [](int fd) -> Outcome {
                  timeval limit{};
                  limit.tv_sec = kTcpTimeout;
                  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
                    return errno_outcome("SO_RCVTIMEO");
                  }
                  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
                    return errno_outcome("SO_SNDTIMEO");
                  }
                  return {};
                }));
}

}  // namespace

bool test_frozen_network(const std::string& echo_url) {
  if (!config::is_frozen()) return true;

  log_line("");
  log_line(kRule);
  log_line("[TEST] Frozen App Network Diagnostics");
  log_line(kRule);
  // Every test runs whatever the others gave.
  bool passed = test_local_ip();
  passed = test_http(echo_url) && passed;
  passed = test_udp_socket() && passed;
  passed = test_tcp_socket() && passed;
  log_line(kRule);
  log_line(passed ? "[TEST] All network tests PASSED" : "[TEST] Some network tests FAILED");
  log_line(kRule);
  log_line("");
  return passed;
}

}  // namespace trovela
