// The monitor on a virtual LAN: real port checks and scans in network namespaces of the
// test's own.
#include "ip_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/fake_monitor_services.h"
#include "support/http_test_server.h"
#include "support/vlan.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::monitor_lines;
using test::World;

// On a virtual LAN: the monitor runs in the client's namespace (192.168.77.10) with real port
// checks and real scans; the server lives at .20 and moves to .35.

constexpr const char* kClient = "192.168.77.10";
constexpr const char* kFirst = "192.168.77.20";
constexpr const char* kSecond = "192.168.77.35";
// server() serves this text as /ca.crt on whichever port it opens, 443 as well as 8443.
const char* const kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// One LAN is built for the whole suite and shared through lan_, so each test starts its own
// servers and monitor and lets go of them at its end. Without root no LAN exists and every test is
// skipped.
class IPMonitorLan : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::is_root()) lan_ = new test::VirtualLan("tvm", kClient, {kFirst, kSecond});
  }
  static void TearDownTestSuite() {
    delete lan_;
    lan_ = nullptr;
  }
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << test::kNeedsRoot;
    // A fatal failure here keeps the test body from running, and the bodies use lan_ without
    // checking it.
    ASSERT_NE(lan_, nullptr);
  }

  static std::unique_ptr<HttpTestServer> server(const char* ip, int port) {
    // A socket stays in the network namespace it was created in, so the server is built while the
    // thread is in that of its address. The scope ends on return, which lets a test call this from
    // the client's side.
    test::ScopedNetns in(lan_->namespace_of(ip));
    auto result = std::make_unique<HttpTestServer>(ip, port);
    result->route("/ca.crt", HttpTestServer::respond(200, kPem));
    return result;
  }

  // A monitor with real steps, every call recorded.
  static std::unique_ptr<IPMonitor> monitor(const std::shared_ptr<World>& world) {
    auto result = std::make_unique<IPMonitor>(1);
    // The callbacks hold the world by shared pointer, so a call from the monitor's own thread
    // never meets a destroyed recorder.
    result->on_server_lost = [world] { world->add("lost"); };
    result->on_server_found = [world](const std::string& ip) { world->add("found " + ip); };
    result->on_server_back = [world] { world->add("back"); };
    return result;
  }

  static inline test::VirtualLan* lan_ = nullptr;
};

TEST_F(IPMonitorLan, FollowsTheServerToItsNewAddress) {
  auto app = server(kFirst, 443);
  auto certs = server(kFirst, 8443);
  auto world = std::make_shared<World>();
  // Entered before the monitor starts, because a new thread inherits the namespace of the thread
  // that creates it. Declared before the watcher, it also outlasts it.
  test::ScopedNetns client(lan_->namespace_of(kClient));
  ASSERT_TRUE(test::in_network_namespace(lan_->namespace_of(kClient)));
  auto watcher = monitor(world);
  testing::internal::CaptureStdout();
  watcher->set_server_ip(kFirst);
  watcher->start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Wait for one real connection before moving the server; otherwise the move could come before
  // the first check and the loss of a reachable server would go untested.
  while (app->connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(app->connections(), 1u) << "the first check connects to 443";

  // Both old ports close before the new ones open, so .35 is the one address left to find.
  app.reset();
  certs.reset();
  auto new_app = server(kSecond, 443);
  auto new_certs = server(kSecond, 8443);
  const bool found = world->wait([](World& w) { return w.count("found 192.168.77.35") == 1; }, 30s);
  const auto after = std::chrono::steady_clock::now() + 10s;
  while (new_app->connections() == 0 && std::chrono::steady_clock::now() < after) {
    std::this_thread::sleep_for(10ms);
  }
  watcher->stop();
  // The capture ends before the first ASSERT below, since a fatal failure returns at once and
  // would leave stdout captured for the next test.
  const std::vector<std::string> lines = monitor_lines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(found);
  EXPECT_GE(new_app->connections(), 1u) << "the following check goes to the new address";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[IPMonitor] Monitoring: 192.168.77.20");
  EXPECT_EQ(lines[1], "[IPMonitor] ❌ Lost: 192.168.77.20");
  // Checks may fail more than once before the scan succeeds, so the number of Lost lines is open
  // and only the last line is fixed.
  EXPECT_EQ(lines.back(), "[IPMonitor] ✅ Found: 192.168.77.35");
  std::lock_guard lock(world->mutex);
  EXPECT_GE(world->count("lost"), 1u);
  EXPECT_EQ(world->count("back"), 0u);
}

TEST_F(IPMonitorLan, ReportsTheServerBackAtTheSameAddress) {
  auto app = server(kFirst, 443);
  auto certs = server(kFirst, 8443);
  auto world = std::make_shared<World>();
  test::ScopedNetns client(lan_->namespace_of(kClient));
  ASSERT_TRUE(test::in_network_namespace(lan_->namespace_of(kClient)));
  auto watcher = monitor(world);
  watcher->set_server_ip(kFirst);
  watcher->start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (app->connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  app.reset();  // 443 closes; the certificate endpoint still answers at the same address
  const bool lost = world->wait([](World& w) { return w.count("lost") >= 1; }, 30s);
  app = server(kFirst, 443);
  const bool back = world->wait([](World& w) { return w.count("back") == 1; }, 30s);
  watcher->stop();
  EXPECT_TRUE(lost);
  EXPECT_TRUE(back);
  std::lock_guard lock(world->mutex);
  for (const auto& event : world->events) EXPECT_EQ(event.rfind("found", 0), std::string::npos);
}

// A till's user taps reconnect again and again while the server is away: one check and one
// (paced) scan run, the descriptors stay bounded, and the server is found when it comes back.
TEST_F(IPMonitorLan, TwentyReconnectsInAnOutageKeepDescriptorsBoundedAndFindTheNextServer) {
  using Watcher = IPMonitor;
  auto world = std::make_shared<World>();
  test::ScopedNetns client(lan_->namespace_of(kClient));
  ASSERT_TRUE(test::in_network_namespace(lan_->namespace_of(kClient)));
  Watcher watcher;
  watcher.on_server_lost = [world] { world->add("lost"); };
  watcher.on_server_found = [world](const std::string& ip) { world->add("found " + ip); };
  watcher.on_server_back = [world] { world->add("back"); };
  testing::internal::CaptureStdout();
  // start() is not called in this test, so the checks counted below come from check_now() alone.
  watcher.set_server_ip(kFirst);  // nothing answers there

  // Counted after the stdout capture began and compared before it ends, so the capture's own
  // descriptors are in both figures.
  const std::size_t before = test::open_descriptors();
  std::atomic<std::size_t> most{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    for (int i = 0; i < 12000 && sampling; ++i) {
      const std::size_t now = test::open_descriptors();
      // Only this thread writes the maximum, so a separate compare and store loses nothing.
      if (now > most) most = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Twenty taps 100 ms apart span about two seconds; the single Lost line expected for them means
  // that the later taps join the check already running.
  for (int tap = 0; tap < 20; ++tap) {
    watcher.check_now();
    std::this_thread::sleep_for(100ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (watcher._check_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  sampling = false;
  // Joined ahead of the ASSERT below: returning with a joinable std::thread would end the whole
  // program.
  sampler.join();
  std::this_thread::sleep_for(100ms);
  const std::size_t after = test::open_descriptors();
  // Goes to stderr because stdout is still captured.
  std::fprintf(stderr,
               "[figures] open descriptors around 20 reconnects in an outage: before %zu, "
               "most during %zu, after %zu\n",
               before, most.load(), after);
  ASSERT_FALSE(watcher._check_running()) << "the check did not end";

  auto app = server(kSecond, 443);
  auto certs = server(kSecond, 8443);
  // The monitor still holds .20, so this check fails there first, which gives the second Lost
  // line, and its scan then meets .35.
  watcher.check_now();
  const bool found = world->wait([](World& w) { return w.count("found 192.168.77.35") == 1; }, 30s);
  const std::string out = testing::internal::GetCapturedStdout();

  const std::size_t walk = build::kRescanConcurrency > 0 ? build::kRescanConcurrency : 252;
  // The bound is one scan's sockets plus 16 to spare: with 10 open before and a walk of 252, at
  // most 278. Two scans side by side at that width would exceed it.
  EXPECT_LE(most.load(), before + walk + 16) << "more than one paced scan's sockets";
  EXPECT_LE(after, before + 2);
  EXPECT_TRUE(found) << out;
  const std::vector<std::string> lines = monitor_lines(out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[IPMonitor] ❌ Lost: 192.168.77.20"), 2)
      << "one check for the first tap, then one for the tap after the outage";
  EXPECT_EQ(out.find("No socket"), std::string::npos);
  std::size_t scans = 0;
  // Stepping one character past each match keeps find from returning the same one again. Two are
  // expected, one scan per outage check.
  for (std::size_t at = 0; (at = out.find("[Network] Local IP:", at)) != std::string::npos; ++at) {
    ++scans;
  }
  EXPECT_EQ(scans, 2u);
}

}  // namespace
}  // namespace trovela
