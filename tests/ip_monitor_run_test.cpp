// The monitor on fake network services: its checks, its loop, check_now() and its joins, the
// callables' contract and the rescan wait. No socket in sight, so these run on every platform
// the unit builds for.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ip_monitor.h"
#include "support/fake_monitor_services.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::fake_services;
using test::monitor_lines;
using test::record_into;
using test::World;

TEST(IPMonitorCheck, FollowsTheServer) {
  struct Step {
    std::set<std::string> open;
    std::optional<std::string> scan_finds;
    bool out_of_sockets = false;
    std::optional<std::string> broadcast_finds = std::nullopt;
  };
  struct Case {
    const char* name;
    std::string start_ip;
    std::vector<Step> steps;  // one _check each
    std::vector<std::string> events;
    std::vector<std::string> lines;
  };
  const std::string a = "192.168.1.20", b = "192.168.1.35", c9 = "192.168.1.99";
  const std::vector<Case> cases = {
      {"never set: nothing at all", "", {{{}, a}, {{}, a}}, {}, {}},
      {"answering: nothing to report", a, {{{a}, b}, {{a}, b}}, {"check " + a, "check " + a}, {}},
      {"server moves, no broadcast answer: the sweep finds it",
       a,
       {{{b}, b}, {{b}, b}},
       {"check " + a, "lost", "broadcast", "scan", "found " + b, "check " + b},
       {"[IPMonitor] ❌ Lost: " + a, "[IPMonitor] ✅ Found: " + b}},
      {"server moves and answers the broadcast: no sweep",
       a,
       {{{b}, c9, false, b}, {{b}, c9, false, b}},
       {"check " + a, "lost", "broadcast", "found " + b, "check " + b},
       {"[IPMonitor] ❌ Lost: " + a, "[IPMonitor] ✅ Found: " + b}},
      {"the broadcast answer is the held address: it stays, no sweep",
       a,
       {{{}, b, false, a}, {{a}, b, false, a}},
       {"check " + a, "lost", "broadcast", "check " + a, "back"},
       {"[IPMonitor] ❌ Lost: " + a}},
      {"443 closed while the certificate endpoint answers, then back",
       a,
       {{{}, a}, {{}, a}, {{a}, a}, {{a}, a}},
       {"check " + a, "lost", "broadcast", "scan", "check " + a, "lost", "broadcast", "scan",
        "check " + a, "back", "check " + a},
       {"[IPMonitor] ❌ Lost: " + a, "[IPMonitor] ❌ Lost: " + a}},
      {"no server anywhere",
       a,
       {{{}, std::nullopt}, {{}, std::nullopt}},
       {"check " + a, "lost", "broadcast", "scan", "check " + a, "lost", "broadcast", "scan"},
       {"[IPMonitor] ❌ Lost: " + a, "[IPMonitor] ❌ Lost: " + a}},
      {"no socket for the check: reported, no rescan, then back",
       a,
       {{{a}, b, true}, {{a}, b}},
       {"check " + a, "lost", "check " + a, "back"},
       {"[IPMonitor] ❌ Cannot check " + a + ": no socket"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<World>();
    IPMonitor monitor(30, fake_services(world));
    record_into(monitor, world);
    testing::internal::CaptureStdout();
    if (!c.start_ip.empty()) monitor.set_server_ip(c.start_ip);
    for (const Step& step : c.steps) {
      {
        std::lock_guard lock(world->mutex);
        world->open = step.open;
        world->scan_finds = step.scan_finds;
        world->out_of_sockets = step.out_of_sockets;
        world->broadcast_finds = step.broadcast_finds;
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

// A move the owner could not follow (another host at the new address): the owner puts the
// monitor back on the address it trusts as a server that is away. When the server answers there
// again the monitor reports it back (the owner reloads), though the scan had cleared the loss.
TEST(IPMonitorCheck, AnAddressWatchedAsLostIsReportedBackWhenItAnswers) {
  const std::string a = "192.168.1.20", stranger = "192.168.1.35";
  auto world = std::make_shared<World>();
  IPMonitor monitor(30, fake_services(world));
  record_into(monitor, world);
  monitor.on_server_found = [&](const std::string& ip) {
    world->add("found " + ip);
    monitor.watch_lost(a);  // the owner refuses the stranger
  };
  testing::internal::CaptureStdout();
  monitor.set_server_ip(a);
  {
    std::lock_guard lock(world->mutex);
    world->open = {stranger};
    world->scan_finds = stranger;
  }
  monitor._check();  // a is away, the scan finds the stranger, the owner goes back to a
  monitor._check();  // a still away: looked for again
  {
    std::lock_guard lock(world->mutex);
    world->open = {a, stranger};
  }
  monitor._check();  // a answers again
  monitor._check();  // and keeps answering: nothing more to report
  const std::vector<std::string> lines = monitor_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[IPMonitor] Monitoring: " + a + " (away)"), 2);
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->events, (std::vector<std::string>{"check " + a, "lost", "broadcast", "scan",
                                                     "found " + stranger, "check " + a, "lost",
                                                     "broadcast", "scan", "found " + stranger,
                                                     "check " + a, "back", "check " + a}));
}

TEST(IPMonitorLoop, OneLoopAtATimeAndStopEndsItAtOnce) {
  auto world = std::make_shared<World>();
  {
    std::lock_guard lock(world->mutex);
    world->open = {"192.168.1.20"};
  }
  auto token = std::make_shared<int>();
  std::weak_ptr<int> loop_alive = token;
  MonitorServices services = fake_services(world);
  services.scan = [token] { return std::optional<std::string>(); };  // never reached
  token.reset();
  auto monitor = std::make_unique<IPMonitor>(3600, std::move(services));
  record_into(*monitor, world);
  monitor->set_server_ip("192.168.1.20");

  monitor->start();
  monitor->start();
  ASSERT_TRUE(world->wait([](World& w) { return w.count("check 192.168.1.20") >= 1; }));
  // A second loop would check at once as well.
  EXPECT_FALSE(world->wait([](World& w) { return w.count("check 192.168.1.20") >= 2; }, 300ms));

  // stop() cuts the hour-long sleep short: the loop thread ends and drops its services (the
  // monitor's own copy goes with the monitor).
  monitor->stop();
  monitor.reset();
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
  IPMonitor monitor(1, fake_services(world));
  record_into(monitor, world);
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
  IPMonitor monitor(3600, fake_services(world));
  record_into(monitor, world);
  monitor.set_server_ip("192.168.1.20");
  monitor.start();
  ASSERT_TRUE(world->wait([](World& w) { return w.count("check 192.168.1.20") == 1; }));
  // Once the loop's check is over, check_now() makes a check of its own.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitor._check_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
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
  IPMonitor monitor(3600, fake_services(world));
  record_into(monitor, world);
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

// A callable that throws (the window cannot trust the server, say) is the owner's trouble: it
// gets its line, and the monitor still follows the server on the checks after it.
TEST(IPMonitorCallables, AThrowingCallableNeitherEndsTheLoopNorACheckThread) {
  for (const bool loop : {true, false}) {
    SCOPED_TRACE(loop ? "monitor thread" : "check threads");
    auto world = std::make_shared<World>();
    const std::string a = "192.168.1.20", b = "192.168.1.35", c = "192.168.1.50";
    {
      std::lock_guard lock(world->mutex);
      world->open = {};
      world->scan_finds = b;
    }
    IPMonitor monitor(1, fake_services(world));
    record_into(monitor, world);
    monitor.on_server_lost = [world] {
      world->add("lost");
      throw 42;
    };
    monitor.on_server_found = [world](const std::string& ip) {
      world->add("found " + ip);
      throw std::runtime_error("CA file not found");
    };
    monitor.on_server_back = [world] {
      world->add("back");
      throw std::runtime_error("no window");
    };
    testing::internal::CaptureStdout();
    monitor.set_server_ip(a);
    // Drives one check after another: the loop by itself, or check_now() each time the last
    // check is over.
    std::atomic<bool> driving{true};
    std::thread driver;
    if (loop) {
      monitor.start();
    } else {
      driver = std::thread([&] {
        for (int i = 0; i < 400 && driving; ++i) {
          if (!monitor._check_running()) monitor.check_now();
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    const bool first = world->wait([&](World& w) { return w.count("found " + b) == 1; });
    {
      std::lock_guard lock(world->mutex);
      world->scan_finds = c;  // b never answers on 443: it moves on to c
    }
    const bool second = world->wait([&](World& w) { return w.count("found " + c) == 1; });
    {
      std::lock_guard lock(world->mutex);
      world->open = {c};
    }
    // The loop goes on checking c; a check_now() check of c reports it back (asked for).
    const bool checked_c = world->wait(
        [&](World& w) { return loop ? w.count("check " + c) >= 1 : w.count("back") >= 1; });
    monitor.stop();
    driving = false;
    if (driver.joinable()) driver.join();
    // The check that reported last prints its line once the callable has thrown.
    for (int i = 0; i < 500 && !loop && monitor._check_running(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    const auto lines = monitor_lines(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(first);
    EXPECT_TRUE(second) << "the monitor stopped following the server after a callable threw";
    EXPECT_TRUE(checked_c);
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("[IPMonitor] ❌ on_server_lost failed: unknown error"));
    EXPECT_TRUE(has("[IPMonitor] ❌ on_server_found failed: CA file not found"));
    EXPECT_TRUE(has("[IPMonitor] ✅ Found: " + b));
    EXPECT_TRUE(has("[IPMonitor] ❌ Lost: " + b));
    EXPECT_TRUE(has("[IPMonitor] ✅ Found: " + c));
    // A check_now() check reports the server back, and that callable throws as well.
    if (!loop) {
      EXPECT_TRUE(has("[IPMonitor] ❌ on_server_back failed: no window"));
    }
  }
}

// While a check runs, check_now() joins it: no second check, no second scan, and the callers
// that joined after it reported hear its outcome once more.
TEST(IPMonitorCheckNow, JoinsTheRunningCheck) {
  struct Case {
    const char* name;
    bool hold_in_scan;  // the joins come during the scan (after "lost"), else during the check
    std::set<std::string> open;
    std::optional<std::string> scan_finds;
    std::vector<std::string> events;
  };
  const std::string a = "192.168.1.20", b = "192.168.1.35";
  const std::vector<Case> cases = {
      {"during the check, server answers", false, {a}, std::nullopt, {"check " + a, "back"}},
      {"during the check, server gone",
       false,
       {},
       std::nullopt,
       {"check " + a, "lost", "broadcast", "scan"}},
      {"during the scan, nothing found",
       true,
       {},
       std::nullopt,
       {"check " + a, "lost", "broadcast", "scan", "lost"}},
      {"during the scan, found elsewhere",
       true,
       {},
       b,
       {"check " + a, "lost", "broadcast", "scan", "found " + b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<World>();
    {
      std::lock_guard lock(world->mutex);
      world->open = c.open;
      world->scan_finds = c.scan_finds;
      (c.hold_in_scan ? world->hold_scan : world->hold_check) = true;
    }
    IPMonitor monitor(3600, fake_services(world));
    record_into(monitor, world);
    testing::internal::CaptureStdout();
    monitor.set_server_ip(a);
    monitor.check_now();
    ASSERT_TRUE(world->wait(
        [&](World& w) { return w.count(c.hold_in_scan ? "scan" : "check " + a) == 1; }));
    for (int i = 0; i < 20; ++i) monitor.check_now();
    {
      std::lock_guard lock(world->mutex);
      world->hold_check = world->hold_scan = false;
      world->changed.notify_all();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (monitor._check_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(monitor._check_running());
    {
      std::lock_guard lock(world->mutex);
      EXPECT_EQ(world->events, c.events);
      EXPECT_EQ(world->check_threads.size(), 1u);
      world->events.clear();
    }
    // Once it is over, the next check_now() checks again.
    monitor.check_now();
    EXPECT_TRUE(world->wait([](World& w) { return !w.events.empty(); }));
    while (monitor._check_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
}

TEST(RescanDelay, StaysWithinItsBounds) {
  using std::chrono::milliseconds;
  const struct {
    int interval;
    int percent;
    double unit;
    milliseconds expected;
  } cases[] = {
      {30, 100, 0.0, milliseconds(0)},
      {30, 100, 0.5, milliseconds(15000)},
      {30, 100, 0.99999999, milliseconds(29999)},  // below the interval, never at it
      {30, 100, 1.0, milliseconds(29999)},         // a source out of its range is held to it
      {30, 100, 7.5, milliseconds(29999)},
      {30, 100, -0.2, milliseconds(0)},
      {30, 100, std::numeric_limits<double>::quiet_NaN(), milliseconds(0)},
      {30, 50, 0.5, milliseconds(7500)},
      {30, 0, 0.5, milliseconds(0)},
      {0, 100, 0.5, milliseconds(0)},
      {1, 100, 0.25, milliseconds(250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " s, " << c.percent << " %, " << c.unit);
    EXPECT_EQ(rescan_delay(c.interval, c.percent, c.unit), c.expected);
  }
}

// The loop draws a random wait before each rescan (and none when the server answers); a
// check_now() rescan does not wait, since someone asked for it. stop() ends the wait at once,
// without a scan.
TEST(IPMonitorLoop, RescansWaitARandomShareOfTheInterval) {
  if (build::kRescanJitterPercent == 0) GTEST_SKIP() << "built without a rescan wait";
  auto world = std::make_shared<World>();
  {
    std::lock_guard lock(world->mutex);
    world->random_units = {0.0, 0.999};  // the loop's second rescan waits ~an hour
  }
  auto token = std::make_shared<int>();
  std::weak_ptr<int> loop_alive = token;
  MonitorServices services = fake_services(world);
  services.scan = [scan = services.scan, token] { return scan(); };
  token.reset();
  auto monitor = std::make_unique<IPMonitor>(3600, std::move(services));
  record_into(*monitor, world);
  const auto wait_until_idle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (monitor->_check_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  };
  testing::internal::CaptureStdout();
  monitor->set_server_ip("192.168.1.20");
  monitor->check_now();
  ASSERT_TRUE(world->wait([](World& w) { return w.count("scan") == 1; }));
  wait_until_idle();
  {
    std::lock_guard lock(world->mutex);
    EXPECT_EQ(world->random_draws, 0u) << "a check_now() rescan waited";
  }
  // The loop's first check: a draw of 0, the rescan at once; then the hour-long sleep.
  monitor->start();
  ASSERT_TRUE(world->wait([](World& w) { return w.random_draws == 1 && w.count("scan") == 2; }));
  wait_until_idle();
  monitor->stop();
  // A new loop's first check draws the long wait, which stop() ends without a rescan.
  monitor->start();
  ASSERT_TRUE(world->wait([](World& w) { return w.random_draws == 2; }));
  std::this_thread::sleep_for(50ms);
  monitor->stop();
  monitor.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!loop_alive.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(loop_alive.expired()) << "stop() did not end the wait before the rescan";
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->count("scan"), 2u) << "the rescan ran after stop()";
}

// The loop's rescan broadcasts at once, before any random wait: only a sweep waits, and only
// when no confirmed answer came. A server that answers costs no draw and no sweep.
TEST(IPMonitorLoop, BroadcastsAtOnceAndOnlyTheSweepWaits) {
  if (build::kRescanJitterPercent == 0) GTEST_SKIP() << "built without a rescan wait";
  const std::string a = "192.168.1.20", b = "192.168.1.35";
  struct Case {
    const char* name;
    std::optional<std::string> broadcast_finds;
    std::vector<std::string> events;  // of the loop's first check
  };
  const Case cases[] = {
      {"answered by broadcast", b, {"check " + a, "lost", "broadcast", "found " + b}},
      {"no answer: the draw, then the sweep",
       std::nullopt,
       {"check " + a, "lost", "broadcast", "draw", "scan", "found " + b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<World>();
    {
      std::lock_guard lock(world->mutex);
      world->broadcast_finds = c.broadcast_finds;
      world->scan_finds = b;
      world->random_units = {0.0};
    }
    IPMonitor monitor(3600, fake_services(world));
    record_into(monitor, world);
    testing::internal::CaptureStdout();
    monitor.set_server_ip(a);
    monitor.start();
    const std::size_t want = c.events.size();
    ASSERT_TRUE(world->wait([&](World& w) { return w.events.size() >= want; }));
    monitor.stop();
    testing::internal::GetCapturedStdout();
    std::lock_guard lock(world->mutex);
    EXPECT_EQ(world->events, c.events);
  }
}

// A long random wait delays the sweep alone: the broadcast has gone out before it, and stop()
// ends the wait without a sweep.
TEST(IPMonitorLoop, StopDuringTheWaitAfterTheBroadcastLeavesTheSweepOut) {
  if (build::kRescanJitterPercent == 0) GTEST_SKIP() << "built without a rescan wait";
  auto world = std::make_shared<World>();
  {
    std::lock_guard lock(world->mutex);
    world->scan_finds = "192.168.1.35";
    world->random_units = {0.999};  // about an hour
  }
  IPMonitor monitor(3600, fake_services(world));
  record_into(monitor, world);
  testing::internal::CaptureStdout();
  monitor.set_server_ip("192.168.1.20");
  monitor.start();
  ASSERT_TRUE(world->wait([](World& w) { return w.count("draw") == 1; }));
  monitor.stop();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitor._check_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(monitor._check_running());
  std::lock_guard lock(world->mutex);
  EXPECT_EQ(world->events,
            (std::vector<std::string>{"check 192.168.1.20", "lost", "broadcast", "draw"}));
}

// ---------------------------------------------------------------------------------------------

}  // namespace
}  // namespace trovela
