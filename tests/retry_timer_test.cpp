#include "retry_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "support/wait_for.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A timer on a clock that stands still until the test moves it; its wait polls every
// millisecond of real time. The timer's thread keeps the timer, so every one of them lives
// until the process ends, reachable from a global for the leak checkers.
struct TimerWorld {
  std::mutex mutex;
  RetryTimer::Clock::time_point now{};
  std::vector<std::uint64_t> fired;       // the attempts, in order
  std::vector<long long> sweep_waits_ms;  // of each retry that fired
  RetryTimer* timer = nullptr;

  void advance(RetryTimer::Clock::duration by) {
    std::lock_guard lock(mutex);
    now += by;
  }
  std::vector<std::uint64_t> fired_now() {
    std::lock_guard lock(mutex);
    return fired;
  }
  RetryTimer::Pending retry(std::uint64_t attempt, RetryTimer::Clock::duration in,
                            std::chrono::milliseconds sweep_wait = 0ms) {
    std::lock_guard lock(mutex);
    return {attempt, now + in, DiscoveryOptions{sweep_wait}};
  }
};

TimerWorld& make_world() {
  static auto* worlds = new std::vector<std::unique_ptr<TimerWorld>>;
  static auto* timers = new std::vector<std::unique_ptr<RetryTimer>>;
  auto world = std::make_unique<TimerWorld>();
  TimerWorld* w = world.get();
  timers->push_back(std::make_unique<RetryTimer>(
      "[Test] Retry timer thread failed",
      [w] {
        std::lock_guard lock(w->mutex);
        return w->now;
      },
      [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
         RetryTimer::Clock::time_point) { cv.wait_for(lock, 1ms); },
      [w](const RetryTimer::Pending& retry) {
        std::lock_guard lock(w->mutex);
        w->fired.push_back(retry.attempt);
        w->sweep_waits_ms.push_back(retry.options.sweep_wait.count());
      }));
  w->timer = timers->back().get();
  worlds->push_back(std::move(world));
  return *w;
}

TEST(RetryTimer, ARetryFiresOnceWhenItsTimeComesWithItsOptions) {
  TimerWorld& w = make_world();
  w.timer->schedule(w.retry(3, 20s, 7250ms));
  w.advance(19s);
  // A second before its time: nothing fires.
  EXPECT_FALSE(test::wait_for([&] { return !w.fired_now().empty(); }, 100ms, 5ms));
  w.advance(1s);
  ASSERT_TRUE(test::wait_for([&] { return !w.fired_now().empty(); }, 10s, 1ms));
  w.advance(10min);
  EXPECT_FALSE(w.timer->cancel());  // nothing pending once it fired
  std::lock_guard lock(w.mutex);
  EXPECT_THAT(w.fired, ElementsAre(3U));
  EXPECT_THAT(w.sweep_waits_ms, ElementsAre(7250));
}

TEST(RetryTimer, ACancelledRetryNeverFires) {
  TimerWorld& w = make_world();
  EXPECT_FALSE(w.timer->cancel());  // nothing pending, no thread yet
  w.timer->schedule(w.retry(1, 30s));
  EXPECT_TRUE(w.timer->cancel());
  EXPECT_FALSE(w.timer->cancel());
  w.advance(10min);
  // A later retry still fires, so the thread has looked at the clock since.
  w.timer->schedule(w.retry(2, 0s));
  ASSERT_TRUE(test::wait_for([&] { return !w.fired_now().empty(); }, 10s, 1ms));
  EXPECT_THAT(w.fired_now(), ElementsAre(2U));
}

// At most one retry is pending: a newer attempt's replaces an older one's, and a late report of
// an attempt that a newer one replaced never takes the newer attempt's retry away.
TEST(RetryTimer, OnlyTheLatestAttemptsRetryIsPending) {
  struct Case {
    const char* name;
    std::uint64_t first;
    std::uint64_t second;
    std::uint64_t fires;
  };
  const Case cases[] = {
      {"a newer attempt replaces", 4, 5, 5},
      {"the same attempt again replaces", 4, 4, 4},
      {"an older attempt comes late", 5, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerWorld& w = make_world();
    w.timer->schedule(w.retry(c.first, 20s));
    w.timer->schedule(w.retry(c.second, 40s));
    w.advance(1h);
    ASSERT_TRUE(test::wait_for([&] { return !w.fired_now().empty(); }, 10s, 1ms));
    EXPECT_FALSE(w.timer->cancel());
    EXPECT_THAT(w.fired_now(), ElementsAre(c.fires));
  }
}

}  // namespace
}  // namespace trovela
