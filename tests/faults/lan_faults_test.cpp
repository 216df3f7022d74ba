// Discovery and the certificate download on a lossy or flooded virtual LAN (client
// 192.168.77.10, server 192.168.77.20, namespaces of tests/support/vlan.sh). Loss is made with
// nftables in the client's namespace; broadcasts never leave the virtual LAN.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "certificate.h"
#include "config.h"
#include "discovery.h"
#include "faults/fault_support.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/vlan.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpTestServer;

constexpr const char* kClient = "192.168.77.10";
constexpr const char* kServer = "192.168.77.20";
// Named by the flood's later answers; nothing listens there.
constexpr const char* kDecoy = "192.168.77.66";

std::string answer_for(const std::string& ip) {
  return R"({"type": "DISCOVER_RESPONSE", "server_ip": ")" + ip +
         R"(", "app_port": 443, "cert_port": 8443})";
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Answers each discovery request on port 37020 with `count` datagrams sent back to back to
// the requester: the first names `first`, the others `rest`.
class UdpAnswerer {
 public:
  UdpAnswerer(const std::string& address, std::string first, std::string rest, int count)
      : first_(std::move(first)), rest_(std::move(rest)), count_(count) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config::BROADCAST_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind 37020");
    }
    (void)address;
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpAnswerer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int requests() const { return requests_; }
  int sent() const { return sent_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) <
          0) {
        continue;
      }
      ++requests_;
      for (int i = 0; i < count_ && !stop_; ++i) {
        const std::string& answer = i == 0 ? first_ : rest_;
        if (::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     size) > 0) {
          ++sent_;
        }
      }
    }
  }

  std::string first_, rest_;
  int count_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

struct Found {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ServerInfo> server;
  std::optional<std::string> error;
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return server || error; });
  }
};

class LanFaults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::is_root()) return;
    lan_ = new test::VirtualLan("tvf", kClient, {kServer});
    root_ = new test::TempDir("trovela_lan_faults.");
    fs::create_directories(*root_ / "tmp");
    config::initialize_with(*root_ / "base", *root_ / "tmp", false);
    test::ScopedNetns in(lan_->namespace_of(kServer));
    certs_ = new HttpTestServer(kServer, config::CERT_PORT);
    certs_->route("/ca.crt", HttpTestServer::respond(200, body()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete lan_;
    certs_ = nullptr;
    lan_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << test::kNeedsRoot;
    ASSERT_NE(lan_, nullptr);
  }
  void TearDown() override {
    if (lan_) remove_rules();
  }

  // A certificate of about 20 KiB: many segments, so that loss reaches the download too.
  static const std::string& body() {
    static const std::string pem = test::pem_body(20000, 'L');
    return pem;
  }

  // nft rules in the namespace of host ip, each a chain ("in" or "out") and a rule. Loss is
  // made on input, where a dropped packet looks to both ends like one lost on the wire (a drop
  // on output would fail the sender's call instead).
  static void add_rules(const char* ip,
                        const std::vector<std::pair<std::string, std::string>>& rules) {
    const auto nft = [ip](const std::string& command) {
      const ProcessResult result = lan_->exec(ip, {"nft", command});
      ASSERT_EQ(result.exit_code, 0) << "nft " << command << ": " << result.err;
    };
    nft("add table inet faults");
    nft("add chain inet faults in { type filter hook input priority 0 ; }");
    nft("add chain inet faults out { type filter hook output priority 0 ; }");
    for (const auto& [chain, rule] : rules) nft("add rule inet faults " + chain + " " + rule);
  }
  static void remove_rules() {
    for (const char* ip : {kClient, kServer}) lan_->exec(ip, {"nft", "delete table inet faults"});
  }

  template <typename T, typename... Args>
  static std::unique_ptr<T> make_in(const char* ip, Args&&... args) {
    test::ScopedNetns in(lan_->namespace_of(ip));
    return std::make_unique<T>(std::forward<Args>(args)...);
  }

  struct Round {
    bool ended = false;
    std::optional<std::string> found;  // the address found
    bool via_udp = false;
    double discovery_s = 0;
    std::string output;
  };
  // One discovery from the client's namespace.
  static Round discover(double udp_timeout = 1.0) {
    Round round;
    test::ScopedNetns client(lan_->namespace_of(kClient));
    const bool on_lan = test::in_network_namespace(lan_->namespace_of(kClient)) &&
                        test::in_private_network_namespace();
    EXPECT_TRUE(on_lan);
    if (!on_lan) return round;
    Found found;
    DiscoveryClient discovery(udp_timeout);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    discovery.discover(
        [&found](const ServerInfo& info) {
          std::lock_guard lock(found.mutex);
          found.server = info;
          found.changed.notify_all();
        },
        [&found](const std::string& error) {
          std::lock_guard lock(found.mutex);
          found.error = error;
          found.changed.notify_all();
        });
    round.ended = found.wait(90s);
    round.discovery_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!round.ended) discovery.stop();
    round.output = testing::internal::GetCapturedStdout();
    std::lock_guard lock(found.mutex);
    if (found.server) round.found = found.server->ip;
    round.via_udp = !lines_with(round.output, "Verified via UDP").empty();
    return round;
  }

  // One certificate download from the client's namespace; the time it took, or nothing.
  static std::optional<double> download() {
    test::ScopedNetns client(lan_->namespace_of(kClient));
    CertificateManager manager;
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const std::optional<std::string> path = manager.download(kServer, config::CERT_PORT);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string out = testing::internal::GetCapturedStdout();
    if (!path) {
      std::cout << out;
      return std::nullopt;
    }
    std::ifstream file(*path, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, body());
    return took;
  }

  static inline test::VirtualLan* lan_ = nullptr;
  static inline HttpTestServer* certs_ = nullptr;
  static inline test::TempDir* root_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// 4. Packet loss. Discovery sends one request and reads one answer, without retry: either may
// be lost, and then the scan must still find the server.

TEST_F(LanFaults, ALostDatagramEitherWayFallsBackToTheScan) {
  struct Case {
    const char* name;
    const char* host;  // where the datagram is dropped on arrival
    std::string rule;
    int requests_seen;  // by the server
  };
  const std::vector<Case> cases = {
      {"request lost", kServer, "iifname eth0 udp dport 37020 drop", 0},
      {"answer lost", kClient, "iifname eth0 udp sport 37020 drop", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_rules(c.host, {{"in", c.rule}});
    auto answerer =
        make_in<UdpAnswerer>(kServer, kServer, answer_for(kServer), answer_for(kServer), 1);
    const Round round = discover();
    remove_rules();
    ASSERT_TRUE(round.ended) << round.output;
    EXPECT_EQ(round.found, kServer) << round.output;
    EXPECT_FALSE(round.via_udp);
    EXPECT_THAT(round.output, testing::HasSubstr("[Discovery] UDP timeout - no response received"));
    EXPECT_THAT(round.output, testing::HasSubstr("[Discovery] ✅ Found via scan: 192.168.77.20"));
    EXPECT_EQ(answerer->requests(), c.requests_seen);
    std::cout << "[faults] " << c.name << ": found by the scan after " << round.discovery_s
              << " s\n";
  }
}

TEST_F(LanFaults, TenPercentLossStillFindsTheServerAndDownloads) {
  constexpr int kRounds = 5;
  // 10 % of the packets of each direction are lost on arrival.
  for (const char* host : {kClient, kServer}) {
    add_rules(host, {{"in", "iifname eth0 numgen random mod 10 < 1 drop"}});
  }
  auto answerer =
      make_in<UdpAnswerer>(kServer, kServer, answer_for(kServer), answer_for(kServer), 1);
  int via_udp = 0;
  int via_scan = 0;
  int not_found = 0;
  int downloads = 0;
  for (int i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const Round round = discover();
    ASSERT_TRUE(round.ended) << "discovery did not end: " << round.output;
    if (round.found) {
      EXPECT_EQ(*round.found, kServer);
      ++(round.via_udp ? via_udp : via_scan);
    } else {
      ++not_found;
    }
    const std::optional<double> took = download();
    EXPECT_TRUE(took) << "the download did not complete despite TCP's retransmissions";
    if (took) ++downloads;
    std::cout << "[faults] 10% loss, round " << i << ": discovery "
              << (round.found ? (round.via_udp ? "found via UDP" : "found via scan")
                              : "found nothing")
              << " in " << round.discovery_s << " s; download "
              << (took ? "complete in " + std::to_string(*took) + " s" : std::string("failed"))
              << "\n";
  }
  // A round finds nothing only when a datagram and then the scan's one probe of the server are
  // both lost; more than two such rounds of five would be a fault, not bad luck.
  EXPECT_GE(via_udp + via_scan, kRounds - 2);
  std::cout << "[faults] 10% loss: " << kRounds << " rounds, found via UDP " << via_udp
            << ", via scan " << via_scan << ", not found " << not_found << "; downloads complete "
            << downloads << "; discovery requests seen by the server " << answerer->requests()
            << "\n";
}

// ---------------------------------------------------------------------------------------------
// 5. A flood of answers: the client reads one answer and goes on.

TEST_F(LanFaults, AFloodOfAnswersIsReadOnceAndTheRunCompletes) {
  constexpr int kFlood = 1000;
  // The first answer names the server, the other 999 a host where nothing answers: any read
  // past the first would show as a probe of that host.
  auto flood =
      make_in<UdpAnswerer>(kServer, kServer, answer_for(kServer), answer_for(kDecoy), kFlood);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The first answer is sent at once; the long wait only covers a busy machine.
    const Round round = discover(10.0);
    ASSERT_TRUE(round.ended) << round.output;
    EXPECT_EQ(round.found, kServer);
    EXPECT_TRUE(round.via_udp) << round.output;
    EXPECT_THAT(
        lines_with(round.output, "[Discovery] Received response"),
        testing::ElementsAre("[Discovery] Received response from ('192.168.77.20', 37020)"));
    EXPECT_THAT(lines_with(round.output, kDecoy), testing::IsEmpty());
    // Answers of this run still under way would reach the next run's socket on the same port
    // (the protocol has nothing to tell them apart): let the flood end first.
    const auto deadline = Clock::now() + 10s;
    while (flood->sent() < kFlood * run && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(flood->sent(), kFlood * run);
    // The last datagrams are delivered (and dropped) well within this, even on a busy machine.
    std::this_thread::sleep_for(1s);
    std::cout << "[faults] flood of " << kFlood << " answers, run " << run << ": "
              << lines_with(round.output, "Received response").size()
              << " answer read, server found via UDP in " << round.discovery_s << " s\n";
  }
  EXPECT_EQ(flood->requests(), 2);
  std::cout << "[faults] flood: " << flood->sent() << " answers sent for " << flood->requests()
            << " requests\n";
}

}  // namespace
}  // namespace trovela
