#include "ip_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

std::vector<std::string> monitor_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind("[IPMonitor]", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The network as the fake steps see it, and everything the monitor did, shared with the
// monitor's threads.
struct World {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> open;             // addresses whose port 443 answers
  std::optional<std::string> scan_finds;  // what the scan returns
  std::vector<std::string> events;        // "check IP", "scan", "lost", "found IP", "back"
  std::vector<std::thread::id> check_threads;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : events) n += e == event;
    return n;
  }
  // Waits until pred(*this) holds, with the lock held while it is tested.
  template <typename Predicate>
  bool wait(Predicate pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class FakeMonitor : public IPMonitor {
 public:
  FakeMonitor(int interval, std::shared_ptr<World> world) : IPMonitor(interval) {
    _steps.port_open = [world](const std::string& ip) {
      std::lock_guard lock(world->mutex);
      world->events.push_back("check " + ip);
      world->check_threads.push_back(std::this_thread::get_id());
      world->changed.notify_all();
      return world->open.count(ip) > 0;
    };
    _steps.scan = [world] {
      std::lock_guard lock(world->mutex);
      world->events.push_back("scan");
      return world->scan_finds;
    };
    on_server_lost = [world] { world->add("lost"); };
    on_server_found = [world](const std::string& ip) { world->add("found " + ip); };
    on_server_back = [world] { world->add("back"); };
  }
  using IPMonitor::_check;
  using IPMonitor::_steps;
  // Drops the monitor's own copies of the steps and callables (threads keep theirs).
  void forget_world() {
    _steps = {};
    on_server_lost = {};
    on_server_found = {};
    on_server_back = {};
  }
};

TEST(IPMonitorCheck, FollowsTheServer) {
  struct Step {
    std::set<std::string> open;
    std::optional<std::string> scan_finds;
  };
  struct Case {
    const char* name;
    std::string start_ip;
    std::vector<Step> steps;  // one _check each
    std::vector<std::string> events;
    std::vector<std::string> lines;
  };
  const std::string a = "192.168.1.20", b = "192.168.1.35";
  const std::vector<Case> cases = {
      {"never set: nothing at all", "", {{{}, a}, {{}, a}}, {}, {}},
      {"answering: nothing to report", a, {{{a}, b}, {{a}, b}}, {"check " + a, "check " + a}, {}},
      {"server moves",
       a,
       {{{b}, b}, {{b}, b}},
       {"check " + a, "lost", "scan", "found " + b, "check " + b},
       {"[IPMonitor] ❌ Lost: " + a, "[IPMonitor] ✅ Found: " + b}},
      {"443 closed while the certificate endpoint answers, then back",
       a,
       {{{}, a}, {{}, a}, {{a}, a}, {{a}, a}},
       {"check " + a, "lost", "scan", "check " + a, "lost", "scan", "check " + a, "back",
        "check " + a},
       {"[IPMonitor] ❌ Lost: " + a, "[IPMonitor] ❌ Lost: " + a}},
      {"no server anywhere",
       a,
       {{{}, std::nullopt}, {{}, std::nullopt}},
       {"check " + a, "lost", "scan", "check " + a, "lost", "scan"},
       {"[IPMonitor] ❌ Lost: " + a, "[IPMonitor] ❌ Lost: " + a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<World>();
    FakeMonitor monitor(30, world);
    testing::internal::CaptureStdout();
    if (!c.start_ip.empty()) monitor.set_server_ip(c.start_ip);
    for (const Step& step : c.steps) {
      {
        std::lock_guard lock(world->mutex);
        world->open = step.open;
        world->scan_finds = step.scan_finds;
      }
      monitor._check();
    }
    std::vector<std::string> lines = monitor_lines(testing::internal::GetCapturedStdout());
    if (!c.start_ip.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), "[IPMonitor] Monitoring: " + c.start_ip);
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, c.lines);
    std::lock_guard lock(world->mutex);
    EXPECT_EQ(world->events, c.events);
  }
}

TEST(IPMonitorLoop, OneLoopAtATimeAndStopEndsItAtOnce) {
  auto world = std::make_shared<World>();
  {
    std::lock_guard lock(world->mutex);
    world->open = {"192.168.1.20"};
  }
  auto token = std::make_shared<int>();
  std::weak_ptr<int> loop_alive = token;
  auto monitor = std::make_unique<FakeMonitor>(3600, world);
  monitor->_steps.scan = [token] { return std::optional<std::string>(); };  // never reached
  token.reset();
  monitor->set_server_ip("192.168.1.20");

  monitor->start();
  monitor->start();
  ASSERT_TRUE(world->wait([](World& w) { return w.count("check 192.168.1.20") >= 1; }));
  // A second loop would check at once as well.
  EXPECT_FALSE(world->wait([](World& w) { return w.count("check 192.168.1.20") >= 2; }, 300ms));

  // stop() cuts the hour-long sleep short: the loop thread ends and drops its steps.
  monitor->forget_world();
  monitor->stop();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!loop_alive.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(loop_alive.expired()) << "the loop thread still runs after stop()";
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->events, std::vector<std::string>{"check 192.168.1.20"});
}

TEST(IPMonitorLoop, StartAfterStopLeavesOneLoop) {
  auto world = std::make_shared<World>();
  {
    std::lock_guard lock(world->mutex);
    world->open = {"192.168.1.20"};
  }
  FakeMonitor monitor(1, world);
  monitor.set_server_ip("192.168.1.20");
  monitor.start();
  ASSERT_TRUE(world->wait([](World& w) { return w.check_threads.size() >= 1; }));
  monitor.stop();
  monitor.start();
  // The new loop's first check, then two of its periodic ones.
  ASSERT_TRUE(world->wait([](World& w) { return w.check_threads.size() >= 4; }, 10s));
  monitor.stop();
  std::lock_guard lock(world->mutex);
  // Two live loops would check from two threads. (The old loop's id may be reused by the new
  // one once it has ended, so ids are compared among the checks after the restart only.)
  const std::thread::id new_loop = world->check_threads[1];
  for (std::size_t i = 1; i < world->check_threads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(world->check_threads[i], new_loop);
  }
}

TEST(IPMonitorCheckNow, ChecksAtOnceAndReportsTheServerBack) {
  auto world = std::make_shared<World>();
  {
    std::lock_guard lock(world->mutex);
    world->open = {"192.168.1.20"};
  }
  FakeMonitor monitor(3600, world);
  monitor.set_server_ip("192.168.1.20");
  monitor.start();
  ASSERT_TRUE(world->wait([](World& w) { return w.count("check 192.168.1.20") == 1; }));
  monitor.check_now();
  ASSERT_TRUE(world->wait([](World& w) { return w.count("back") == 1; }));
  monitor.stop();
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->events,
            (std::vector<std::string>{"check 192.168.1.20", "check 192.168.1.20", "back"}));
  EXPECT_NE(world->check_threads[0], world->check_threads[1]);
}

// The callables run with no lock of the monitor held: they may call the monitor back.
TEST(IPMonitorCheckNow, CallablesMayCallTheMonitor) {
  auto world = std::make_shared<World>();
  {
    std::lock_guard lock(world->mutex);
    world->scan_finds = "192.168.1.35";
  }
  FakeMonitor monitor(3600, world);
  IPMonitor* self = &monitor;
  monitor.on_server_lost = [world, self] {
    self->set_server_ip("192.168.1.21");
    self->stop();
    world->add("lost");
  };
  monitor.on_server_found = [world, self](const std::string& ip) {
    self->set_server_ip(ip);
    world->add("found " + ip);
  };
  monitor.set_server_ip("192.168.1.20");
  monitor.check_now();
  EXPECT_TRUE(world->wait([](World& w) { return w.count("found 192.168.1.35") == 1; }))
      << "a callable could not call the monitor";
}

// ---------------------------------------------------------------------------------------------
// On a virtual LAN: the monitor runs in the client's namespace (192.168.77.10) with real port
// checks and real scans; the server lives at .20 and moves to .35.

constexpr const char* kClient = "192.168.77.10";
constexpr const char* kFirst = "192.168.77.20";
constexpr const char* kSecond = "192.168.77.35";
const char* const kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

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
    ASSERT_NE(lan_, nullptr);
  }

  static std::unique_ptr<HttpTestServer> server(const char* ip, int port) {
    test::ScopedNetns in(lan_->namespace_of(ip));
    auto result = std::make_unique<HttpTestServer>(ip, port);
    result->route("/ca.crt", HttpTestServer::respond(200, kPem));
    return result;
  }

  // A monitor with real steps, every call recorded.
  static std::unique_ptr<IPMonitor> monitor(const std::shared_ptr<World>& world) {
    auto result = std::make_unique<IPMonitor>(1);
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
  test::ScopedNetns client(lan_->namespace_of(kClient));
  ASSERT_TRUE(test::in_network_namespace(lan_->namespace_of(kClient)));
  auto watcher = monitor(world);
  testing::internal::CaptureStdout();
  watcher->set_server_ip(kFirst);
  watcher->start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (app->connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(app->connections(), 1u) << "the first check connects to 443";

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
  const std::vector<std::string> lines = monitor_lines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(found);
  EXPECT_GE(new_app->connections(), 1u) << "the following check goes to the new address";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[IPMonitor] Monitoring: 192.168.77.20");
  EXPECT_EQ(lines[1], "[IPMonitor] ❌ Lost: 192.168.77.20");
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

}  // namespace
}  // namespace trovela
