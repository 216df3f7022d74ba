// RetryTimer: the setup sequence's automatic retry. It keeps at most one pending retry and, on a
// thread of its own, hands it to its owner's callable when its time comes.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "discovery.h"

namespace trovela {

class RetryTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // A retry for one failed attempt.
  struct Pending {
    std::uint64_t attempt;
    Clock::time_point due;     // of the broadcast
    DiscoveryOptions options;  // the rest of the random wait, before the sweep
  };

  // Waits on cv (its lock released meanwhile) until deadline on now's clock or a notification,
  // whichever comes first.
  using WaitUntil = std::function<void(std::condition_variable& cv,
                                       std::unique_lock<std::mutex>& lock, Clock::time_point)>;

  // on_due runs on the timer's thread, with nothing locked, once for each retry whose time came;
  // a failure that leaves it ends the timer's thread with a line headed thread_name.
  RetryTimer(std::string thread_name, std::function<Clock::time_point()> now, WaitUntil wait_until,
             std::function<void(const Pending&)> on_due);
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  // Makes retry the pending one, unless one for a later attempt is pending already (a report
  // of an attempt that a newer one replaced comes late). Starts the timer's thread the first
  // time; throws std::system_error when it cannot, and then nothing is pending. The thread
  // keeps this object: its owner lives until the process ends.
  void schedule(const Pending& retry);
  // Drops the pending retry; true when there was one.
  bool cancel();

 private:
  void _run();

  std::string _thread_name;
  std::function<Clock::time_point()> _now;
  WaitUntil _wait_until;
  std::function<void(const Pending&)> _on_due;

  // Guards the fields below; never held while on_due runs. _wake wakes the thread on every
  // change.
  std::mutex _mutex;
  std::condition_variable _wake;
  std::optional<Pending> _pending;
  bool _started = false;
};

}  // namespace trovela
