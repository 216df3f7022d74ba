// The automatic retry's timer thread and its one pending retry.
#include "retry_timer.h"

#include <utility>

#include "platform/detached_thread.h"

namespace trovela {

// Callers set or clear the one pending slot under _mutex and notify _wake, while the loop in _run
// sleeps on that slot and calls _on_due once its time has come. The clock and the timed wait are
// passed in, so the loop has no time source of its own. The thread starts with the first schedule
// and then stays in the loop.
RetryTimer::RetryTimer(std::string thread_name, std::function<Clock::time_point()> now,
                       WaitUntil wait_until, std::function<void(const Pending&)> on_due)
    : _thread_name(std::move(thread_name)),
      _now(std::move(now)),
      _wait_until(std::move(wait_until)),
      _on_due(std::move(on_due)) {}

void RetryTimer::schedule(const Pending& retry) {
  bool start = false;
  {
    std::lock_guard lock(_mutex);
    // With attempt 5 pending, a retry for 4 is dropped, while one for 5 or 6 takes the slot.
    if (_pending && _pending->attempt > retry.attempt) return;
    _pending = retry;
    start = !_started;
    _started = true;
  }
  if (start) {
    try {
      start_detached(_thread_name, [this] { _run(); });
    } catch (...) {
      std::lock_guard lock(_mutex);
      // Undoes the claim made above, so that a later schedule tries to start the thread again.
      _started = false;
      _pending.reset();
      throw;
    }
  }
  _wake.notify_all();
}

bool RetryTimer::cancel() {
  bool cancelled = false;
  {
    std::lock_guard lock(_mutex);
    cancelled = _pending.has_value();
    _pending.reset();
  }
  if (cancelled) _wake.notify_all();
  return cancelled;
}

void RetryTimer::_run() {
  std::unique_lock lock(_mutex);
  for (;;) {
    if (!_pending) {
      _wake.wait(lock);
      continue;
    }
    // A copy, because schedule or cancel may change the slot while the lock is released.
    const Pending due = *_pending;
    if (_now() < due.due) {
      _wait_until(_wake, lock, due.due);
      // A wake-up may mean a cancelled, replaced or still early retry, so the slot is examined
      // afresh.
      continue;
    }
    _pending.reset();
    lock.unlock();
    _on_due(due);
    lock.lock();
  }
}

}  // namespace trovela
