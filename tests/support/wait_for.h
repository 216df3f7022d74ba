// Polling until a condition holds, for tests that watch something they cannot be told about
// (a window's state, a child's file, a server's log).
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace trovela::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks condition every `poll` until it holds or `timeout` has passed; true when it held. The
// condition is checked once more at the deadline, so a zero time-out still looks once.
inline bool wait_for(const std::function<bool()>& condition, Clock::duration timeout,
                     Clock::duration poll = 50ms) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace trovela::test
