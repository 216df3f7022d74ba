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

#include "support/http_test_server.h"
#include "support/vlan.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

const char* const kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

std::vector<std::string> lines_with_tag(const std::string& text, const std::string& tag) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(tag, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Waits with a deadline for a predicate over state guarded by a mutex.
template <typename Predicate>
bool wait_until(std::mutex& mutex, std::condition_variable& changed, std::chrono::seconds limit,
                Predicate ready) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, ready);
}

// What one run reported through its callables.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ServerInfo> found;
  std::vector<std::string> errors;
  std::chrono::steady_clock::time_point at;

  DiscoveryClient::FoundFn on_found() {
    return [this](const ServerInfo& info) {
      std::lock_guard lock(mutex);
      found.push_back(info);
      at = std::chrono::steady_clock::now();
      changed.notify_all();
    };
  }
  DiscoveryClient::ErrorFn on_error() {
    return [this](const std::string& error) {
      std::lock_guard lock(mutex);
      errors.push_back(error);
      changed.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit) {
    return wait_until(mutex, changed, limit, [this] { return found.size() + errors.size() > 0; });
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return found.size() + errors.size();
  }
};

TEST(DiscoveryRequest, IsTheFiftyEightByteObject) {
  const std::string hex =
      "7b 22 74 79 70 65 22 3a 20 22 44 49 53 43 4f 56 45 52 5f 52 45 51 55 45 53 54 22 2c 20 22 "
      "63 6c 69 65 6e 74 22 3a 20 22 64 65 73 6b 74 6f 70 5f 6c 61 75 6e 63 68 65 72 22 7d";
  std::string expected;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    expected.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(discovery_request_payload().size(), 58u);
  EXPECT_EQ(discovery_request_payload(), expected);
}

TEST(DiscoveryAnswer, ReadsUsableAnswersAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    std::optional<ServerInfo> expected;
    std::string line;  // exact, or a prefix when it ends in '*'
  };
  const std::string ok = R"("type": "DISCOVER_RESPONSE", "server_ip": "192.168.1.20")";
  const std::vector<Case> cases = {
      {"{" + ok + R"(, "app_port": 443, "cert_port": 8443})", ServerInfo{"192.168.1.20", 443, 8443},
       ""},
      {"{" + ok + "}", ServerInfo{"192.168.1.20", 443, 8443}, ""},
      {"{" + ok + R"(, "cert_port": 9443, "app_port": 8080, "name": "shop", "x": [1]})",
       ServerInfo{"192.168.1.20", 8080, 9443}, ""},
      {"  {" + ok + "}\n", ServerInfo{"192.168.1.20", 443, 8443}, ""},
      {"{" + ok + R"(, "cert_port": 1, "app_port": 65535})", ServerInfo{"192.168.1.20", 65535, 1},
       ""},
      // Not usable, silently.
      {R"({"type": "DISCOVER_RESPONSE"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": "trovela.local"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": "192.168.001.20"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": "192.168.1.256"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": " 192.168.1.20"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": 3232235796})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": "8443"})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 8443.0})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 8.443e3})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": 443.5})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": true})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": null})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 0})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 65536})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": -443})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": 18446744073709551616})", std::nullopt, ""},
      // Another type.
      {R"({"type": "DISCOVER_REQUEST", "server_ip": "192.168.1.20"})", std::nullopt,
       "[Discovery] Unexpected response type: DISCOVER_REQUEST"},
      {R"({"type": "discover_response", "server_ip": "192.168.1.20"})", std::nullopt,
       "[Discovery] Unexpected response type: discover_response"},
      {R"({"server_ip": "192.168.1.20"})", std::nullopt,
       "[Discovery] Unexpected response type: (none)"},
      {R"({"type": 5})", std::nullopt, "[Discovery] Unexpected response type: 5"},
      {R"({"type": ["DISCOVER_RESPONSE"]})", std::nullopt,
       R"([Discovery] Unexpected response type: ["DISCOVER_RESPONSE"])"},
      {R"({"type": "A\nB"})", std::nullopt, R"([Discovery] Unexpected response type: "A\nB")"},
      // Not JSON.
      {"", std::nullopt, "[Discovery] Invalid JSON response: *"},
      {"{", std::nullopt, "[Discovery] Invalid JSON response: *"},
      {"{" + ok + "} x", std::nullopt, "[Discovery] Invalid JSON response: *"},
      {"{" + ok + ",}", std::nullopt, "[Discovery] Invalid JSON response: *"},
      // Not UTF-8, or not an object.
      {"\xff\xfe", std::nullopt, "[Discovery] UDP error: *"},
      {"{\"type\": \"DISCOVER_RESPONSE\xc3\", \"server_ip\": \"192.168.1.20\"}", std::nullopt,
       "[Discovery] UDP error: *"},
      {"{\"type\": \"\xed\xa0\x80\"}", std::nullopt, "[Discovery] UDP error: *"},  // surrogate
      {"[1, 2]", std::nullopt, "[Discovery] UDP error: *"},
      {"\"DISCOVER_RESPONSE\"", std::nullopt, "[Discovery] UDP error: *"},
      {"null", std::nullopt, "[Discovery] UDP error: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Result<ServerInfo> info = read_discovery_answer(c.bytes);
    ASSERT_EQ(info.ok(), c.expected.has_value());
    const std::string line = info ? std::string() : info.error();
    if (info) {
      EXPECT_EQ(info->ip, c.expected->ip);
      EXPECT_EQ(info->app_port, c.expected->app_port);
      EXPECT_EQ(info->cert_port, c.expected->cert_port);
    }
    if (!c.line.empty() && c.line.back() == '*') {
      const std::string prefix = c.line.substr(0, c.line.size() - 1);
      EXPECT_EQ(line.substr(0, prefix.size()), prefix);
      EXPECT_GT(line.size(), prefix.size() + 3) << "the fault is described";
      EXPECT_EQ(line.find('\n'), std::string::npos);
    } else {
      EXPECT_EQ(line, c.line);
    }
  }
}

TEST(DiscoveryAnswer, FaultLineIsWholeUtf8EvenWhenTheReaderCutsACharacter) {
  // The reader's "last read" token ends inside the two-byte U+00E9.
  const std::string answer = "{\"tOype\": \"DISCOVER_RESPONSE\"\xc3\xa9\"server_ip\": 1}";
  const Result<ServerInfo> info = read_discovery_answer(answer);
  ASSERT_FALSE(info.ok());
  const std::string& line = info.error();
  EXPECT_EQ(line.rfind("[Discovery] Invalid JSON response: ", 0), 0u) << line;
  EXPECT_EQ(nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore),
            nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      << "the line holds a broken UTF-8 sequence";
}

TEST(DiscoveryAnswer, SilentRejectsCarryNoLine) {
  EXPECT_FALSE(read_discovery_answer("{").ok());
  EXPECT_TRUE(read_discovery_answer(R"({"type": "DISCOVER_RESPONSE", "server_ip": "10.0.0.1"})"));
  const Result<ServerInfo> no_address =
      read_discovery_answer(R"({"type": "DISCOVER_RESPONSE", "server_ip": "10.0.0"})");
  ASSERT_FALSE(no_address.ok());
  EXPECT_EQ(no_address.error(), "");
}

// Fake network services for a client: each step can hold until the test releases it.
struct FakeSteps {
  struct Script {
    std::optional<ServerInfo> answer;
    bool probe_ok = false;
    std::optional<std::string> scan_result;
    std::string hold_in;  // "udp", "probe", "scan" or empty
  };
  // Observations, shared with the discovery thread (which may outlive the client).
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    bool holding = false;
    bool released = false;
    bool scan_saw_stop = false;
  };

  // token: held by the steps, so it lives as long as the client or a thread of it.
  static DiscoveryServices services(const Script& script, std::shared_ptr<Seen> seen,
                                    std::shared_ptr<int> token = std::make_shared<int>()) {
    DiscoveryServices steps;
    const auto hold = [seen, token](const std::string& step, const Script& s,
                                    const std::function<bool()>& keep_going) {
      if (s.hold_in != step) return;
      std::unique_lock lock(seen->mutex);
      seen->holding = true;
      seen->changed.notify_all();
      seen->changed.wait_for(lock, 10s, [&] {
        if (keep_going && !keep_going()) seen->scan_saw_stop = true;
        return seen->released || seen->scan_saw_stop;
      });
    };
    const auto record = [seen](const std::string& call) {
      std::lock_guard lock(seen->mutex);
      seen->calls.push_back(call);
    };
    steps.try_udp = [=](double udp_timeout) {
      record("udp " + std::to_string(udp_timeout).substr(0, 3));
      hold("udp", script, {});
      return script.answer;
    };
    steps.probe = [=](const std::string& ip, int port) {
      record("probe " + ip + ":" + std::to_string(port));
      hold("probe", script, {});
      return script.probe_ok;
    };
    steps.scan = [=](int port, const std::function<bool()>& keep_going) {
      record("scan " + std::to_string(port));
      // The scan polls keep_going; so does this fake while it holds.
      std::function<bool()> poll = keep_going;
      if (script.hold_in == "scan") {
        std::unique_lock lock(seen->mutex);
        seen->holding = true;
        seen->changed.notify_all();
        while (!seen->released && !seen->scan_saw_stop) {
          if (!poll()) seen->scan_saw_stop = true;
          seen->changed.wait_for(lock, 10ms);
        }
      }
      return script.scan_result;
    };
    return steps;
  }
};

// A client of 0.1 s on fake steps.
std::unique_ptr<DiscoveryClient> fake_client(const FakeSteps::Script& script,
                                             std::shared_ptr<FakeSteps::Seen> seen,
                                             std::shared_ptr<int> token = std::make_shared<int>()) {
  return std::make_unique<DiscoveryClient>(
      0.1, FakeSteps::services(script, std::move(seen), std::move(token)));
}

TEST(DiscoveryRun, TakesTheRoadOfEachOutcome) {
  const ServerInfo announced{"192.168.1.20", 8080, 9443};
  struct Case {
    const char* name;
    FakeSteps::Script script;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::optional<ServerInfo> found;  // else on_error
  };
  const std::vector<Case> cases = {
      {"confirmed answer",
       {announced, true, "192.168.1.99", ""},
       {"udp 0.1", "probe 192.168.1.20:9443"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20",
        "[Discovery] ✅ Verified via UDP: 192.168.1.20"},
       announced},
      {"answer fails its probe, scan finds",
       {announced, false, "192.168.1.35", ""},
       {"udp 0.1", "probe 192.168.1.20:9443", "scan 8443"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20",
        "[Discovery] UDP server found but cert download failed",
        "[Discovery] UDP failed, scanning network...",
        "[Discovery] ✅ Found via scan: 192.168.1.35"},
       ServerInfo{"192.168.1.35", 443, 8443}},
      {"no answer, scan finds",
       {std::nullopt, false, "192.168.1.20", ""},
       {"udp 0.1", "scan 8443"},
       {"[Discovery] Starting...", "[Discovery] UDP failed, scanning network...",
        "[Discovery] ✅ Found via scan: 192.168.1.20"},
       ServerInfo{"192.168.1.20", 443, 8443}},
      {"nothing anywhere",
       {announced, false, std::nullopt, ""},
       {"udp 0.1", "probe 192.168.1.20:9443", "scan 8443"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20",
        "[Discovery] UDP server found but cert download failed",
        "[Discovery] UDP failed, scanning network...", "[Discovery] ❌ No server found"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<FakeSteps::Seen>();
    const auto client_owner = fake_client(c.script, seen);
    DiscoveryClient& client = *client_owner;
    Outcome outcome;
    testing::internal::CaptureStdout();
    client.discover(outcome.on_found(), outcome.on_error());
    const bool called = outcome.wait(10s);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(called);
    EXPECT_EQ(lines_with_tag(out, "[Discovery]"), c.lines);
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->calls, c.calls);
    }
    std::lock_guard lock(outcome.mutex);
    if (c.found) {
      ASSERT_EQ(outcome.found.size(), 1u);
      EXPECT_TRUE(outcome.errors.empty());
      EXPECT_EQ(outcome.found[0].ip, c.found->ip);
      EXPECT_EQ(outcome.found[0].app_port, c.found->app_port);
      EXPECT_EQ(outcome.found[0].cert_port, c.found->cert_port);
    } else {
      EXPECT_TRUE(outcome.found.empty());
      EXPECT_EQ(outcome.errors, std::vector<std::string>{"No Trovela server found on the network"});
    }
  }
}

// stop() in the middle of a step: the run ends without another line and calls neither
// callable; a held scan sees keep_going turn false. The client is destroyed while its thread
// still runs, which must not touch it.
TEST(DiscoveryRun, StoppedRunReportsNothing) {
  const ServerInfo announced{"192.168.1.20", 443, 8443};
  struct Case {
    const char* hold_in;
    FakeSteps::Script script;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"udp", {announced, true, "192.168.1.20", "udp"}, {"[Discovery] Starting..."}},
      {"probe",
       {announced, true, "192.168.1.20", "probe"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20"}},
      {"scan",
       {std::nullopt, false, "192.168.1.20", "scan"},
       {"[Discovery] Starting...", "[Discovery] UDP failed, scanning network..."}},
      {"scan, nothing found",
       {std::nullopt, false, std::nullopt, "scan"},
       {"[Discovery] Starting...", "[Discovery] UDP failed, scanning network..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold_in);
    auto seen = std::make_shared<FakeSteps::Seen>();
    auto token = std::make_shared<int>();
    std::weak_ptr<int> alive = token;
    auto client = fake_client(c.script, seen, token);
    token.reset();
    Outcome outcome;
    testing::internal::CaptureStdout();
    client->discover(outcome.on_found(), outcome.on_error());
    ASSERT_TRUE(wait_until(seen->mutex, seen->changed, 10s, [&] { return seen->holding; }));
    client->stop();
    client.reset();
    const bool scan = c.script.hold_in == "scan";
    if (!scan) {
      std::lock_guard lock(seen->mutex);
      seen->released = true;
      seen->changed.notify_all();
    }
    // The thread holds the steps, and through them the token, until it ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(alive.expired()) << "the discovery thread did not end";
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->scan_saw_stop, scan);
    }
    EXPECT_EQ(lines_with_tag(out, "[Discovery]"), c.lines);
    EXPECT_EQ(outcome.calls(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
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
  struct Request {
    std::string bytes;
    int source_port;
  };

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
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port)});
      }
      ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  std::string answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

class DiscoveryLan : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::is_root()) return;
    lan_ = new test::VirtualLan("tvd", kClient,
                                {kServer, kSilent, kRefusing, kHtml, kHanging, kOther});
    const auto run = [](const char* ip, std::vector<std::string> command) {
      const ProcessResult result = lan_->exec(ip, command);
      if (result.exit_code != 0) throw std::runtime_error("nft failed: " + result.err);
    };
    run(kSilent, {"nft", "add table inet drop_all"});
    run(kSilent,
        {"nft",
         "add chain inet drop_all input { type filter hook input priority 0 ; policy drop ; }"});
    {
      test::ScopedNetns in(lan_->namespace_of(kHtml));
      html_ = new HttpTestServer(kHtml, 8443);
      html_->route("/ca.crt", HttpTestServer::respond(200, "<html><body>Shop</body></html>"));
    }
    {
      test::ScopedNetns in(lan_->namespace_of(kHanging));
      hanging_ = new HttpTestServer(kHanging, 8443);
      hanging_->route("/ca.crt", HttpTestServer::hang());
    }
  }
  static void TearDownTestSuite() {
    delete html_;
    delete hanging_;
    delete lan_;
    html_ = hanging_ = nullptr;
    lan_ = nullptr;
  }
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << test::kNeedsRoot;
    ASSERT_NE(lan_, nullptr);
  }

  template <typename T, typename... Args>
  static std::unique_ptr<T> make_in(const char* ip, Args&&... args) {
    test::ScopedNetns in(lan_->namespace_of(ip));
    return std::make_unique<T>(std::forward<Args>(args)...);
  }
  static std::unique_ptr<HttpTestServer> cert_server(const char* ip, int port) {
    auto server = make_in<HttpTestServer>(ip, ip, port);
    server->route("/ca.crt", HttpTestServer::respond(200, kPem));
    return server;
  }

  // One discovery from the client's namespace; returns its [Discovery] lines.
  static std::vector<std::string> discover(Outcome& outcome, double timeout = 0.5,
                                           const std::function<void()>& before = {}) {
    test::ScopedNetns client(lan_->namespace_of(kClient));
    // Broadcasts and scans go only to the virtual LAN.
    const bool on_lan = test::in_network_namespace(lan_->namespace_of(kClient)) &&
                        test::in_private_network_namespace();
    EXPECT_TRUE(on_lan);
    if (!on_lan) return {};
    if (before) before();
    DiscoveryClient discovery(timeout);
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    discovery.discover(outcome.on_found(), outcome.on_error());
    const bool called = outcome.wait(60s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(called) << out;
    last_output_ = out;
    std::lock_guard lock(outcome.mutex);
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

std::string answer(const std::string& members) {
  return R"({"type": "DISCOVER_RESPONSE", "server_ip": "192.168.77.20")" + members + "}";
}

const std::vector<std::string> kUdpStart = {"[Discovery] Starting...",
                                            "[Discovery] Bound to port 37021",
                                            "[Discovery] Sending UDP broadcast to port 37020..."};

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
    EXPECT_EQ(requests[0].source_port, 37021);
    std::cout << "[ figure ] " << c.name << ": discover() to on_found " << last_elapsed_ms_
              << " ms\n";
  }
}

TEST_F(DiscoveryLan, UnusableAnswerFallsBackToTheScan) {
  const std::string received = "[Discovery] Received response from ('192.168.77.20', 37020)";
  const std::string scanning = "[Discovery] UDP failed, scanning network...";
  std::string long_answer = answer("");
  long_answer.append(1025 - long_answer.size(), ' ');  // still JSON when cut at 1024
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> after_received;  // lines between "Received" and "UDP failed"
  };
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
    EXPECT_EQ(outcome.found[0].cert_port, 8443);
  }
  {
    SCOPED_TRACE("1025 bytes");
    auto responder = make_in<UdpResponder>(kServer, long_answer);
    auto server = cert_server(kServer, 8443);
    Outcome outcome;
    const auto lines = discover(outcome);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3].rfind("[Discovery] UDP error: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], scanning);
    EXPECT_EQ(lines[5], "[Discovery] ✅ Found via scan: 192.168.77.20");
  }
}

TEST_F(DiscoveryLan, WithoutAnswerTheScanFindsTheServerAmongOtherHosts) {
  auto server = cert_server(kOther, 8443);
  Outcome outcome;
  const auto lines = discover(outcome);
  EXPECT_EQ(lines, join(kUdpStart, {"[Discovery] UDP timeout - no response received",
                                    "[Discovery] UDP failed, scanning network...",
                                    "[Discovery] ✅ Found via scan: 192.168.77.40"}));
  std::lock_guard lock(outcome.mutex);
  ASSERT_EQ(outcome.found.size(), 1u);
  EXPECT_EQ(outcome.found[0].ip, kOther);
  EXPECT_GE(html_->requests().size(), 1u) << "the web page host was probed";
  EXPECT_NE(last_output_.find("[Network] Cert check error for 192.168.77.33: "), std::string::npos)
      << last_output_;
}

TEST_F(DiscoveryLan, NothingAnywhereEndsInTheError) {
  Outcome outcome;
  const auto lines = discover(outcome);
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
  int blocker = -1;
  Outcome outcome;
  const auto lines = discover(outcome, 0.5, [&] {
    // Another program holds the port, without address reuse.
    blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(37021);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  });
  ::close(blocker);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[Discovery] Could not bind to port 37021: Address already in use");
  EXPECT_EQ(lines[2], "[Discovery] Sending UDP broadcast to port 37020...");
  EXPECT_EQ(lines.back(), "[Discovery] ✅ Verified via UDP: 192.168.77.20");
  const auto requests = responder->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].source_port, 37021);
}

}  // namespace
}  // namespace trovela
