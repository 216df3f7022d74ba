// Broadcast discovery on a virtual LAN: real datagrams, real probes and scans, in network
// namespaces of the test's own.
#include "discovery.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/discovery_outcome.h"
#include "support/http_test_server.h"
#include "support/stub_pem.h"
#include "support/vlan.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::kPem;
using test::lines_with_tag;
using test::Outcome;

// On a virtual LAN: client 192.168.77.10; the server's host .20; a host that drops everything
// (.30), one that refuses (.31), one that answers with a web page (.32), one that accepts and
// never answers (.33); the server's other possible host .40.

constexpr const char* kClient = "192.168.77.10";
constexpr const char* kServer = "192.168.77.20";
constexpr const char* kSilent = "192.168.77.30";
constexpr const char* kRefusing = "192.168.77.31";
constexpr const char* kHtml = "192.168.77.32";
constexpr const char* kHanging = "192.168.77.33";
constexpr const char* kOther = "192.168.77.40";

// Answers every datagram on UDP 37020 of its host with fixed bytes, from a thread of its own.
class UdpResponder {
 public:
  // source_port is kept in host byte order. It tells a request sent from the client's listening
  // port, 37021, from one sent through a port the system picked.
  struct Request {
    std::string bytes;
    int source_port;
  };

  // A socket belongs to the network namespace its creating thread is in, so construct this through
  // make_in to put it on the wanted host. The thread starts last, when fd_ is already bound,
  // because serve() uses the descriptor at once.
  explicit UdpResponder(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(37020);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("responder cannot bind UDP 37020");
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve() sees stop_ after at most one 20 ms poll, and only after the join is
  // the descriptor closed, so the thread never polls a closed or reused number.
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy taken under the lock, because the thread may still be appending.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again while no datagram comes. Time-outs and
      // poll errors both just start another round.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      {
        // The request is stored before the answer goes out, so a client that has acted on the
        // answer is sure to be in requests(). The lock is released before sending.
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port)});
      }
      ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  std::string answer_;
  int fd_ = -1;
  // Atomic because serve() reads it without holding mutex_.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// The LAN, the web page host and the hanging host are built once and shared by the whole suite,
// while each test makes its own responder and certificate server. Tests go through discover(),
// which runs one discovery as the client and hands back the printed lines to compare.
class DiscoveryLan : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root nothing is built and lan_ stays null; SetUp then skips every test before it
    // could use the pointer.
    if (!test::is_root()) return;
    lan_ = new test::VirtualLan("tvd", kClient,
                                {kServer, kSilent, kRefusing, kHtml, kHanging, kOther});
    const auto run = [](const char* ip, std::vector<std::string> command) {
      const ProcessResult result = lan_->exec(ip, command);
      if (result.exit_code != 0) throw std::runtime_error("nft failed: " + result.err);
    };
    // Dropped packets get no reply, so connecting to this host can only time out. kRefusing needs
    // no such set-up: the kernel itself refuses a TCP port on which nothing listens. The table has
    // to exist before the chain is added to it.
    run(kSilent, {"nft", "add table inet drop_all"});
    run(kSilent,
        {"nft",
         "add chain inet drop_all input { type filter hook input priority 0 ; policy drop ; }"});
    {
      test::ScopedNetns in(lan_->namespace_of(kHtml));
      html_ = new HttpTestServer(kHtml, 8443);
      // The status is 200 but the body is no certificate, so a probe that looked only at the
      // status would wrongly take this host for the server.
      html_->route("/ca.crt", HttpTestServer::respond(200, "<html><body>Shop</body></html>"));
    }
    {
      test::ScopedNetns in(lan_->namespace_of(kHanging));
      hanging_ = new HttpTestServer(kHanging, 8443);
      hanging_->route("/ca.crt", HttpTestServer::hang());
    }
  }
  static void TearDownTestSuite() {
    // The servers go before the LAN they live on. In a run without root all three pointers are
    // null, and deleting null does nothing.
    delete html_;
    delete hanging_;
    delete lan_;
    html_ = hanging_ = nullptr;
    lan_ = nullptr;
  }
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << test::kNeedsRoot;
    // Reached as root only; if building the LAN threw, lan_ is still null and the test fails here
    // instead of dereferencing it.
    ASSERT_NE(lan_, nullptr);
  }

  // Runs the constructor of T inside the namespace of host ip. Sockets opened by that constructor
  // stay on that host after the return, but sockets the calling thread opens later do not land
  // there.
  template <typename T, typename... Args>
  static std::unique_ptr<T> make_in(const char* ip, Args&&... args) {
    test::ScopedNetns in(lan_->namespace_of(ip));
    return std::make_unique<T>(std::forward<Args>(args)...);
  }
  static std::unique_ptr<HttpTestServer> cert_server(const char* ip, int port) {
    // The address is passed twice: the first selects the namespace, the second is the server's own
    // constructor argument.
    auto server = make_in<HttpTestServer>(ip, ip, port);
    server->route("/ca.crt", HttpTestServer::respond(200, kPem));
    return server;
  }

  // How long a discovery waits for the UDP answer: long, for the cases that have a responder
  // (it answers at once, so nothing waits this long unless the machine is very busy); short
  // for those that have none.
  static constexpr double kAnswerWait = 10.0;
  static constexpr double kNoAnswerWait = 0.5;

  // One discovery from the client's namespace; returns its [Discovery] lines.
  static std::vector<std::string> discover(Outcome& outcome, double timeout = kAnswerWait,
                                           const std::function<void()>& before = {}) {
    test::ScopedNetns client(lan_->namespace_of(kClient));
    // Broadcasts and scans go only to the virtual LAN.
    const bool on_lan = test::in_network_namespace(lan_->namespace_of(kClient)) &&
                        test::in_private_network_namespace();
    EXPECT_TRUE(on_lan);
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
    // value. This return is what keeps a broadcast or scan from leaving for a real network.
    if (!on_lan) return {};
    // Runs in the client's namespace and before the DiscoveryClient exists, so a test can occupy a
    // port there first.
    if (before) before();
    DiscoveryClient discovery(timeout);
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    discovery.discover(outcome.on_found(), outcome.on_error());
    // The wait has to end before the captured output is fetched, or the last lines would be lost.
    // If no callback comes within 60 s, the check below fails and shows what was printed.
    const bool called = outcome.wait(60s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(called) << out;
    // Keeps the whole output, because the returned lines are only those tagged [Discovery] and one
    // test also looks for a [Network] line.
    last_output_ = out;
    std::lock_guard lock(outcome.mutex);
    // Only a successful discovery updates the time; after a failed one the earlier figure remains.
    if (!outcome.found.empty()) {
      last_elapsed_ms_ = std::chrono::duration<double, std::milli>(outcome.at - started).count();
    }
    return lines_with_tag(out, "[Discovery]");
  }

  static inline test::VirtualLan* lan_ = nullptr;
  static inline HttpTestServer* html_ = nullptr;
  static inline HttpTestServer* hanging_ = nullptr;
  static inline double last_elapsed_ms_ = 0;
  static inline std::string last_output_;
};

// Non-empty members must begin with a comma, since they are put straight after the server_ip
// value. An empty string gives an object with just type and server_ip.
std::string answer(const std::string& members) {
  return R"({"type": "DISCOVER_RESPONSE", "server_ip": "192.168.77.20")" + members + "}";
}

const std::vector<std::string> kUdpStart = {"[Discovery] Starting...",
                                            "[Discovery] Bound to port 37021",
                                            "[Discovery] Sending UDP broadcast to port 37020..."};

// Takes a by value, so the shared kUdpStart is copied and never changed.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DiscoveryLan, ConfirmedAnswerIsFoundWithoutScan) {
  struct Case {
    const char* name;
    std::string answer;
    int served_port;  // the certificate endpoint the probe must reach
    ServerInfo expected;
  };
  // The second case names no ports, so the defaults 443 and 8443 must appear. In the third nothing
  // serves 8443 on the host, so the probe succeeds only if it uses the announced 9443.
  const std::vector<Case> cases = {
      {"full answer",
       answer(R"(, "app_port": 443, "cert_port": 8443)"),
       8443,
       {kServer, 443, 8443}},
      {"type and server_ip only", answer(""), 8443, {kServer, 443, 8443}},
      {"cert_port 9443",
       answer(R"(, "cert_port": 9443, "app_port": 4443)"),
       9443,
       {kServer, 4443, 9443}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto responder = make_in<UdpResponder>(kServer, c.answer);
    auto server = cert_server(kServer, c.served_port);
    Outcome outcome;
    const auto lines = discover(outcome);
    const std::string response = "[Discovery] UDP response: IP=192.168.77.20, app_port=" +
                                 std::to_string(c.expected.app_port) +
                                 ", cert_port=" + std::to_string(c.expected.cert_port);
    // Comparing the complete list also proves that no scan began, as that would add a line.
    EXPECT_EQ(lines, join(kUdpStart, {"[Discovery] Received response from ('192.168.77.20', 37020)",
                                      response, "[Discovery] UDP found: 192.168.77.20",
                                      "[Discovery] ✅ Verified via UDP: 192.168.77.20"}));
    std::lock_guard lock(outcome.mutex);
    ASSERT_EQ(outcome.found.size(), 1u);
    EXPECT_EQ(outcome.found[0].ip, c.expected.ip);
    EXPECT_EQ(outcome.found[0].app_port, c.expected.app_port);
    EXPECT_EQ(outcome.found[0].cert_port, c.expected.cert_port);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].path, "/ca.crt");
    const auto requests = responder->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, discovery_request_payload());
    // The broadcast leaves from the listening port, so an answer sent back to its source arrives
    // at the bound socket.
    EXPECT_EQ(requests[0].source_port, 37021);
    std::cout << "[ figure ] " << c.name << ": discover() to on_found " << last_elapsed_ms_
              << " ms\n";
  }
}

TEST_F(DiscoveryLan, UnusableAnswerFallsBackToTheScan) {
  const std::string received = "[Discovery] Received response from ('192.168.77.20', 37020)";
  const std::string scanning = "[Discovery] UDP failed, scanning network...";
  std::string long_answer = answer("");
  // answer("") is 59 bytes, so 966 spaces are added to reach 1025. A client that silently cut the
  // datagram would still parse it and accept the server, which is why the test insists on an error
  // line.
  long_answer.append(1025 - long_answer.size(), ' ');  // still JSON when cut at 1024
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> after_received;  // lines between "Received" and "UDP failed"
  };
  // In the first case 9443 is announced while the certificate server below listens on 8443. The
  // host name case expects no line of its own. In the last, 9 bytes of {"type": , one quote and
  // the 17 letters of DISCOVER_RESPONSE come before the bad byte, hence index 27.
  const std::vector<Case> cases = {
      {"certificate endpoint on the announced port fails",
       answer(R"(, "cert_port": 9443)"),
       {"[Discovery] UDP response: IP=192.168.77.20, app_port=443, cert_port=9443",
        "[Discovery] UDP found: 192.168.77.20",
        "[Discovery] UDP server found but cert download failed"}},
      {"another type",
       R"({"type": "HELLO", "server_ip": "192.168.77.20"})",
       {"[Discovery] Unexpected response type: HELLO"}},
      {"host name", R"({"type": "DISCOVER_RESPONSE", "server_ip": "trovela.local"})", {}},
      {"not UTF-8",
       "{\"type\": \"DISCOVER_RESPONSE\xff\"}",
       {"[Discovery] UDP error: invalid UTF-8 byte at index 27: 0xFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto responder = make_in<UdpResponder>(kServer, c.answer);
    auto server = cert_server(kServer, 8443);
    Outcome outcome;
    const auto lines = discover(outcome);
    auto expected = join(kUdpStart, {received});
    expected = join(expected, c.after_received);
    expected = join(expected, {scanning, "[Discovery] ✅ Found via scan: 192.168.77.20"});
    EXPECT_EQ(lines, expected);
    std::lock_guard lock(outcome.mutex);
    ASSERT_EQ(outcome.found.size(), 1u);
    EXPECT_EQ(outcome.found[0].ip, kServer);
    EXPECT_EQ(outcome.found[0].app_port, 443);
    // The port comes from the scan, not from the answer: the first case announced 9443 and must
    // still end with 8443.
    EXPECT_EQ(outcome.found[0].cert_port, 8443);
  }
  {
    SCOPED_TRACE("1025 bytes");
    auto responder = make_in<UdpResponder>(kServer, long_answer);
    auto server = cert_server(kServer, 8443);
    Outcome outcome;
    const auto lines = discover(outcome);
    // Six lines means the three start lines, the error, the scan and the result, with no "Received
    // response" line. The assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 6u);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(lines[3].rfind("[Discovery] UDP error: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], scanning);
    EXPECT_EQ(lines[5], "[Discovery] ✅ Found via scan: 192.168.77.20");
  }
}

TEST_F(DiscoveryLan, WithoutAnswerTheScanFindsTheServerAmongOtherHosts) {
  auto server = cert_server(kOther, 8443);
  Outcome outcome;
  const auto lines = discover(outcome, kNoAnswerWait);
  EXPECT_EQ(lines, join(kUdpStart, {"[Discovery] UDP timeout - no response received",
                                    "[Discovery] UDP failed, scanning network...",
                                    "[Discovery] ✅ Found via scan: 192.168.77.40"}));
  std::lock_guard lock(outcome.mutex);
  ASSERT_EQ(outcome.found.size(), 1u);
  EXPECT_EQ(outcome.found[0].ip, kOther);
  // html_ lives as long as the suite and its count includes earlier scans, so only a lower bound
  // can be checked.
  EXPECT_GE(html_->requests().size(), 1u) << "the web page host was probed";
  EXPECT_NE(last_output_.find("[Network] Cert check error for 192.168.77.33: "), std::string::npos)
      << last_output_;
}

// The web page host and the hanging host are still up, so this also checks that neither is
// reported as a server.
TEST_F(DiscoveryLan, NothingAnywhereEndsInTheError) {
  Outcome outcome;
  const auto lines = discover(outcome, kNoAnswerWait);
  EXPECT_EQ(lines, join(kUdpStart, {"[Discovery] UDP timeout - no response received",
                                    "[Discovery] UDP failed, scanning network...",
                                    "[Discovery] ❌ No server found"}));
  std::lock_guard lock(outcome.mutex);
  EXPECT_TRUE(outcome.found.empty());
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"No Trovela server found on the network"});
}

TEST_F(DiscoveryLan, TakenListenPortStillSendsTheBroadcast) {
  auto responder = make_in<UdpResponder>(kServer, answer(""));
  auto server = cert_server(kServer, 8443);
  // Declared outside the lambda because the socket has to hold the port during the whole
  // discovery; it is closed only after discover() returns.
  int blocker = -1;
  Outcome outcome;
  const auto lines = discover(outcome, kAnswerWait, [&] {
    // Another program holds the port, without address reuse.
    blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(37021);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  });
  ::close(blocker);
  // Secures the indexes used next. kUdpStart does not fit here, as its second line reports a
  // successful bind.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[Discovery] Could not bind to port 37021: Address already in use");
  EXPECT_EQ(lines[2], "[Discovery] Sending UDP broadcast to port 37020...");
  EXPECT_EQ(lines.back(), "[Discovery] ✅ Verified via UDP: 192.168.77.20");
  const auto requests = responder->requests();
  ASSERT_EQ(requests.size(), 1u);
  // With 37021 taken the request leaves from another port, and the responder answers to whatever
  // port it came from, so discovery by UDP still succeeds.
  EXPECT_NE(requests[0].source_port, 37021);
}

}  // namespace
}  // namespace trovela
