// The packaged-build network self-test: checks once, on the main thread before any window or
// other thread exists, that the network facilities work inside the shipped distributable.
#include <exception>
#include <string>

#include "config.h"
#include "main.h"
#include "network.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace trovela {
namespace {

// Checks the local address, an HTTP request, a UDP socket and a TCP socket in turn, logging a
// result for each between ruled lines. The address and HTTP checks turn exceptions into a logged
// failure themselves; the socket checks share socket_round_trip for opening and closing and report
// for the log line. The combined answer is true only when all four passed. Outside a frozen build
// nothing is run or logged, and the answer is true.
const std::string kRule(40, '=');
constexpr double kHttpTimeout = 5.0;  // seconds, for connecting and for each wait for data
constexpr double kTcpTimeout = 2.0;   // seconds

// Opens a socket, applies the options and closes it; a failing close counts as a failure.
template <typename Options>
Result<void> socket_round_trip(SocketType type, Options&& options) {
  auto socket = Socket::open(type);
  if (!socket) return fail("socket: " + socket.error());
  Result<void> outcome = options(*socket);
  // The options' failure takes precedence: a failed close is reported only when the options had
  // succeeded, so the first cause is the one logged.
  if (auto closed = socket->close(); !closed && outcome) return fail("close: " + closed.error());
  return outcome;
}

bool test_local_ip() {
  try {
    const std::optional<std::string> ip = NetworkManager::get_local_ip();
    log_line("[TEST] Local IP: " + ip.value_or("None"));
    // Finding no address fails the test as well, although the line logged for it reads "None"
    // rather than FAILED.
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
    // A request can fail in two ways, as a response that is not ok or as an exception; both end in
    // one log line and false.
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

bool report(const char* name, const Result<void>& outcome) {
  if (outcome) {
    log_line(std::string("[TEST] ") + name + ": OK");
    return true;
  }
  log_line(std::string("[TEST] ") + name + ": FAILED - " + outcome.error());
  return false;
}

bool test_udp_socket() {
  return report("UDP socket", socket_round_trip(SocketType::datagram, [](Socket& socket) {
                  // A lambda without a declared return type needs the same type at each return,
                  // hence the explicit Result<void> around the failure.
                  if (auto set = socket.set_broadcast(); !set) {
                    return Result<void>(fail("SO_BROADCAST: " + set.error()));
                  }
                  return Result<void>();
                }));
}

bool test_tcp_socket() {
  // Nothing is connected here: the test shows only that a stream socket opens, accepts both
  // timeouts and closes.
  return report("TCP socket", socket_round_trip(SocketType::stream, [](Socket& socket) {
                  if (auto set = socket.set_receive_timeout(kTcpTimeout); !set) {
                    return Result<void>(fail("SO_RCVTIMEO: " + set.error()));
                  }
                  if (auto set = socket.set_send_timeout(kTcpTimeout); !set) {
                    return Result<void>(fail("SO_SNDTIMEO: " + set.error()));
                  }
                  return Result<void>();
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
  // The call stands left of && so that it runs even when passed is already false; with the
  // operands swapped, a missing local address would skip the remaining tests. If the address fails
  // and HTTP succeeds, true && false keeps passed false.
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
