// The network unit against real loopback servers: the certificate probe and the port check.
#include "network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/http_test_server.h"
#include "support/printed_lines.h"
#include "support/stub_pem.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::kPem;
using test::Lines;
using test::printed_by;
using test::split_lines;
// The probe against real servers on loopback, through the real HTTP client.
TEST(Probe, RealServerOutcomes) {
  HttpTestServer server;
  const std::string error_prefix = "[Network] Cert check error for 127.0.0.1: ";
  const struct Case {
    const char* name;
    HttpTestServer::Behaviour behaviour;
    bool certificate;
    std::string line_contains;  // empty: prints nothing
  } cases[] = {
      {"PEM", HttpTestServer::respond(200, kPem), true, ""},
      {"PEM after text", HttpTestServer::respond(200, "Here it is:\n" + kPem), true, ""},
      {"PEM, chunked", HttpTestServer::respond(200, kPem, HttpTestServer::Framing::chunked), true,
       ""},
      {"DER 30 82", HttpTestServer::respond(200, std::string("\x30\x82\x02\x10\x30\x82", 6)), true,
       ""},
      {"DER 30 81", HttpTestServer::respond(200, std::string("\x30\x81\x9f\x30", 4)), false, ""},
      {"HTML", HttpTestServer::respond(200, "<!DOCTYPE html><html></html>"), false, ""},
      {"404 with a certificate", HttpTestServer::respond(404, kPem), false, ""},
      {"empty", HttpTestServer::respond(200, ""), false, ""},
      {"closed without an answer", HttpTestServer::close_immediately(), false, ""},
      {"accepts and stays silent", HttpTestServer::hang(), false, error_prefix},
      {"trickle", HttpTestServer::trickle(std::string(200, 'x'), 4), false, error_prefix},
      {"huge body", HttpTestServer::huge(3 << 20, HttpTestServer::Framing::chunked), false,
       error_prefix + "body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the behaviour of the same path anew, so one server on one port serves them in
    // turn.
    server.route("/ca.crt", c.behaviour);
    // Starts as the opposite of the expected value, so a result that was not assigned cannot pass.
    bool result = !c.certificate;
    const Lines lines = printed_by(
        [&] { result = NetworkManager::try_download_cert("127.0.0.1", server.port(), 0.5); });
    EXPECT_EQ(result, c.certificate);
    if (c.line_contains.empty()) {
      EXPECT_EQ(lines, Lines{});
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // rfind with position 0 can match only at the start, so this tests a prefix; the rest of a
      // timeout message is left open.
      EXPECT_EQ(lines[0].rfind(c.line_contains, 0), 0u) << lines[0];
    }
  }
  // Every probe asked for the endpoint with a GET.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/ca.crt");
  }
}

TEST(Probe, RefusedIsSilent) {
  // The port is 0 in the zeroed address, so the system picks a free one and getsockname reads it
  // back. Keeping the socket bound stops others from taking the port during the probe, and without
  // listen a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // bound, not listening
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bool result = true;
  EXPECT_EQ(printed_by([&] {
              result = NetworkManager::try_download_cert("127.0.0.1", ntohs(addr.sin_port));
            }),
            Lines{});
  EXPECT_FALSE(result);
  ::close(fd);
}

TEST(CheckPort, Outcomes) {
  HttpTestServer listener;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back in host byte order. The descriptor stays open until the checks are over, so the port
  // cannot start to answer meanwhile.
  const int closed_port = ntohs(addr.sin_port);

  const Lines lines = printed_by([&] {
    EXPECT_TRUE(NetworkManager::check_port("127.0.0.1", listener.port()));
    EXPECT_TRUE(NetworkManager::check_port("127.0.0.1", listener.port(), 2.0));
    EXPECT_FALSE(NetworkManager::check_port("127.0.0.1", closed_port));
    // A text that is no address and a port above 65535 give false like a closed port, without an
    // exception or a printed line.
    EXPECT_FALSE(NetworkManager::check_port("not an address", listener.port()));
    EXPECT_FALSE(NetworkManager::check_port("127.0.0.1", 70000));
  });
  EXPECT_EQ(lines, Lines{});
  ::close(fd);
  // Nothing was sent over the connections.
  EXPECT_TRUE(listener.requests().empty());
}

// Out of descriptors, a check or a probe says so in its own line: it is not a closed port
// or a missing server.
TEST(CheckPort, NoSocketIsReportedAsSuch) {
  HttpTestServer listener;
  listener.route("/ca.crt", HttpTestServer::respond(200, kPem));
  // These three start at the values that would be wrong, so each call has to change its own.
  PortState state = PortState::open;
  bool port_open = true;
  bool served = true;
  // Capturing needs a file descriptor of its own, so it starts before they are used up, and the
  // text is fetched after the block has released them.
  testing::internal::CaptureStdout();
  {
    test::DescriptorsUsedUp used_up;
    state = NetworkManager::port_state("127.0.0.1", listener.port());
    port_open = NetworkManager::check_port("127.0.0.1", listener.port());
    served = NetworkManager::try_download_cert("127.0.0.1", listener.port());
  }
  const Lines lines = split_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(state, PortState::no_socket);
  EXPECT_FALSE(port_open);
  EXPECT_FALSE(served);
  const std::string port = std::to_string(listener.port());
  // The port checks name address and port; the certificate probe names the address alone and
  // carries the HTTP client's wording. check_port prints the same line as port_state, although it
  // returns a plain false.
  EXPECT_EQ(lines, (Lines{"[Network] ❌ No socket for 127.0.0.1:" + port + ": Too many open files",
                          "[Network] ❌ No socket for 127.0.0.1:" + port + ": Too many open files",
                          "[Network] ❌ No socket for 127.0.0.1: cannot open a socket: Too many "
                          "open files"}));
  // No connection got through during the shortage. The open state afterwards shows that the port
  // was fine and the missing descriptors were the cause.
  EXPECT_EQ(listener.connections(), 0u);
  EXPECT_EQ(NetworkManager::port_state("127.0.0.1", listener.port()), PortState::open);
}

TEST(CheckPort, SilentAddressCostsTheTimeout) {
  // A listener whose accept queue is full drops further SYNs: the attempt times out.
  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd, 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a filler that finds the queue full would otherwise hang in its own
    // connect. They stay open until after the measurement so that the queue stays full.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(NetworkManager::check_port("127.0.0.1", ntohs(addr.sin_port), 0.3));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound lies a little under the 0.3 seconds asked for, to allow for timer rounding.
  // The upper one is wide for slow machines, yet shows that the given timeout ended the attempt
  // and not the system's much longer one.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 5s);
  for (int f : fillers) ::close(f);
  ::close(listen_fd);
}

}  // namespace
}  // namespace trovela
