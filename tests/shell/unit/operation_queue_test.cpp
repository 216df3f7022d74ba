// The shells' queue onto the window thread, driven by a stand-in window thread (a loop that
// drains when woken, and can be held still as a busy window would be): work runs on that thread
// in order, wake-ups do not pile up, a caller's deadline fails it and drops its work, closing
// releases every waiter at once, and work on the window thread itself waits by turning the loop.
#include "shell/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/window_shell.h"

namespace trovela::test {
namespace {

using namespace std::chrono_literals;

// A thread that owns an OperationQueue and drains it when woken, unless held.
class StandInWindowThread {
 public:
  explicit StandInWindowThread(std::chrono::milliseconds deadline, int failing_wakes = 0)
      : _failing_wakes(failing_wakes) {
    std::promise<std::shared_ptr<OperationQueue>> made;
    auto future = made.get_future();
    _thread = std::thread([this, deadline, &made] {
      _id = std::this_thread::get_id();
      made.set_value(std::make_shared<OperationQueue>(deadline, [this] { return wake(); }));
      loop();
    });
    _queue = future.get();
  }
  ~StandInWindowThread() {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _changed.notify_all();
    _thread.join();
  }

  OperationQueue& queue() { return *_queue; }
  std::thread::id id() const { return _id; }

  // Held: wake-ups are counted but nothing drains, as when the window thread is busy.
  void hold(bool held) {
    {
      std::lock_guard lock(_mutex);
      _held = held;
    }
    _changed.notify_all();
  }
  int wakes() const {
    std::lock_guard lock(_mutex);
    return _wakes;
  }
  // Runs fn on the window thread (even while held) and waits for it.
  void on_window_thread(std::function<void(OperationQueue&)> fn) {
    std::promise<void> done;
    auto future = done.get_future();
    {
      std::lock_guard lock(_mutex);
      _command = [&] {
        fn(*_queue);
        done.set_value();
      };
    }
    _changed.notify_all();
    future.get();
  }

 private:
  bool wake() {
    {
      std::lock_guard lock(_mutex);
      ++_wakes;
      if (_failing_wakes > 0) {
        --_failing_wakes;
        return false;
      }
      _woken = true;
    }
    _changed.notify_all();
    return true;
  }

  void loop() {
    for (;;) {
      std::function<void()> command;
      bool drain = false;
      {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _stop || _command || (_woken && !_held); });
        if (_stop) return;
        if (_command) {
          command = std::move(_command);
          _command = nullptr;
        } else {
          _woken = false;
          drain = true;
        }
      }
      // Never under the lock: drained work may call back into this object.
      if (command) command();
      if (drain) _queue->drain();
    }
  }

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _stop = false;
  bool _held = false;
  bool _woken = false;
  int _wakes = 0;
  int _failing_wakes = 0;
  std::function<void()> _command;
  std::thread::id _id;
  std::shared_ptr<OperationQueue> _queue;
  std::thread _thread;
};

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const WindowError& e) {
    return e.what();
  }
  return "";
}

TEST(OperationQueue, WorkFromManyThreadsRunsOnTheWindowThreadInEachPostersOrder) {
  StandInWindowThread window(30s);
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  std::mutex seen_mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> off_thread{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const bool value = window.queue().run([&, t, i](const std::shared_ptr<Outcome>& done) {
          if (std::this_thread::get_id() != window.id()) ++off_thread;
          {
            std::lock_guard lock(seen_mutex);
            seen[t].push_back(i);
          }
          done->succeed(i % 2 == 0);
        });
        EXPECT_EQ(value, i % 2 == 0);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(off_thread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("caller " + std::to_string(t));
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(OperationQueue, ABusyWindowThreadGetsOneWakeUpHoweverMuchIsPosted) {
  StandInWindowThread window(30s);
  window.hold(true);
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(window.queue().post([&] { ++ran; }));
  EXPECT_EQ(window.wakes(), 1);
  window.hold(false);
  // The one wake-up drains everything; a post after the drain asks again.
  std::promise<void> last;
  ASSERT_TRUE(window.queue().post([&] { last.set_value(); }));
  last.get_future().get();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(window.wakes(), 2);
}

TEST(OperationQueue, AFailedWakeUpIsAskedForAgainByTheNextPost) {
  StandInWindowThread window(30s, /*failing_wakes=*/1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(window.queue().post([&] { ++ran; }));
  // Without a second wake-up the first task would sit in the queue for good.
  EXPECT_TRUE(
      window.queue().run([](const std::shared_ptr<Outcome>& done) { done->succeed(true); }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(window.wakes(), 2);
}

TEST(OperationQueue, APassedDeadlineFailsTheCallerAndLateWorkChangesNothing) {
  struct Case {
    const char* name;
    bool held;  // true: the window thread is busy while the caller waits
  };
  for (const Case c : {Case{"work queued behind a busy thread", true},
                       Case{"work that completes too late", false}}) {
    SCOPED_TRACE(c.name);
    // Wide enough that a window thread left free always takes the work up in time, however
    // loaded the machine; what it leaves open still completes too late.
    StandInWindowThread window(2s);
    window.hold(c.held);
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::shared_ptr<Outcome> left_open;
    const std::string why = failure_of([&] {
      window.queue().run([&](const std::shared_ptr<Outcome>& done) {
        ++ran;
        std::lock_guard lock(mutex);
        left_open = done;  // completed later, as a toolkit's callback would
      });
    });
    EXPECT_EQ(why, "the window did not answer within 2 s (its thread is busy or blocked)");
    window.hold(false);
    // Work queued after the abandoned one runs; the abandoned one ran only if it had started.
    EXPECT_TRUE(
        window.queue().run([](const std::shared_ptr<Outcome>& done) { done->succeed(true); }));
    EXPECT_EQ(ran.load(), c.held ? 0 : 1);
    std::lock_guard lock(mutex);
    if (left_open) {
      left_open->succeed(true);
      EXPECT_FALSE(left_open->ok());
      EXPECT_EQ(left_open->error(), why);
    }
  }
}

TEST(OperationQueue, ClosingReleasesEveryWaiterAndRefusesWhatFollows) {
  StandInWindowThread window(60s);
  window.hold(true);
  constexpr int kWaiters = 6;
  std::atomic<int> calling{0};
  std::vector<std::future<std::string>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      ++calling;
      return failure_of([&] {
        window.queue().run([](const std::shared_ptr<Outcome>& done) { done->succeed(); });
      });
    }));
  }
  // Every waiter is on its way in and the first has queued its work; whether a last one calls
  // just before or just after the close, it must come back with the same answer.
  while (calling.load() < kWaiters || window.wakes() < 1) std::this_thread::yield();
  window.on_window_thread([](OperationQueue& queue) { queue.close(); });
  for (auto& waiter : waiters) {
    // Released by the close, well before their 60 s deadline: the text tells which it was.
    EXPECT_EQ(waiter.get(), "the window has been destroyed");
  }
  EXPECT_TRUE(window.queue().closed());
  EXPECT_FALSE(window.queue().post([] {}));
  EXPECT_EQ(failure_of([&] {
              window.queue().run([](const std::shared_ptr<Outcome>& done) { done->succeed(); });
            }),
            "the window has been destroyed");
}

TEST(OperationQueue, FailuresOfWorkReachTheCallerAndLeaveTheQueueWorking) {
  StandInWindowThread window(30s);
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Outcome>&)> work;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"WindowError", [](const auto&) { throw WindowError("no such page"); }, "no such page"},
      {"other exception", [](const auto&) { throw std::runtime_error("bad"); }, "bad"},
      {"not an exception", [](const auto&) { throw 42; }, "unknown failure"},
      {"failed outcome", [](const auto& done) { done->fail("refused"); }, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { window.queue().run(c.work); }), c.expected);
    EXPECT_TRUE(window.queue().run([](const auto& done) { done->succeed(true); }));
  }
  // A posted task that throws ends that task alone.
  ASSERT_TRUE(window.queue().post([] { throw std::runtime_error("posted task"); }));
  EXPECT_TRUE(window.queue().run([](const auto& done) { done->succeed(true); }));
}

TEST(OperationQueue, OnTheWindowThreadWorkRunsAtOnceAndMustComplete) {
  StandInWindowThread window(30s);
  window.on_window_thread([](OperationQueue& queue) {
    EXPECT_TRUE(queue.on_window_thread());
    EXPECT_TRUE(queue.run([](const auto& done) { done->succeed(true); }));
    // Nothing would ever complete an outcome left open on the window thread itself.
    EXPECT_EQ(failure_of([&] { queue.run([](const auto&) {}); }),
              "the window operation did not complete");
    queue.close();
    EXPECT_EQ(failure_of([&] { queue.run([](const auto& done) { done->succeed(); }); }),
              "the window has been destroyed");
  });
  EXPECT_FALSE(window.queue().on_window_thread());
}

// A shell whose work may complete from a later callback hands the queue a way to turn its loop;
// here the test's own thread is the window thread and the turn plays that loop.
TEST(OperationQueue, OnTheWindowThreadAnOpenOutcomeIsWaitedForByTurningTheLoop) {
  struct Case {
    const char* name;
    bool completes_at_once;
    std::function<void(OperationQueue&, const std::shared_ptr<Outcome>&)> during_turn;
    std::string expected;  // empty: the value true comes back
  };
  const std::vector<Case> cases = {
      {"completed at once: no turn", true, nullptr, ""},
      {"completed by a callback while the loop turns", false,
       [](OperationQueue&, const auto& open) { open->succeed(true); }, ""},
      {"failed by a callback while the loop turns", false,
       [](OperationQueue&, const auto& open) { open->fail("the page refused"); },
       "the page refused"},
      {"the window destroyed while the loop turns", false,
       [](OperationQueue& queue, const auto&) { queue.close(); }, "the window has been destroyed"},
      {"nothing completes before the time is up", false, [](OperationQueue&, const auto&) {},
       "the window did not answer within 0.2 s (its thread is busy or blocked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Outcome> open;
    OperationQueue* self = nullptr;
    int turns = 0;
    std::chrono::milliseconds longest{0};
    OperationQueue queue(
        200ms, [] { return true; },
        [&](const Outcome& outcome, std::chrono::milliseconds time) {
          ++turns;
          longest = time;
          EXPECT_FALSE(outcome.done());
          c.during_turn(*self, open);
        });
    self = &queue;
    bool value = false;
    const std::string why = failure_of([&] {
      value = queue.run([&](const std::shared_ptr<Outcome>& done) {
        if (c.completes_at_once) {
          done->succeed(true);
        } else {
          open = done;
        }
      });
    });
    EXPECT_EQ(why, c.expected);
    EXPECT_EQ(value, c.expected.empty());
    EXPECT_EQ(turns, c.completes_at_once ? 0 : 1);
    if (turns > 0) {
      EXPECT_EQ(longest, 200ms);
    }
  }
}

}  // namespace
}  // namespace trovela::test
