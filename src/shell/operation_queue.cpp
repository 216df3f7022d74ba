// OperationQueue: the queue, its single outstanding wake-up, and the outcomes its callers wait
// for.
#include "shell/operation_queue.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/log.h"
#include "shell/window_shell.h"

namespace trovela {

// Carries work from any thread to the window thread and hands its result back. A caller's work is
// wrapped in a task and queued with a wake-up; the window thread drains the queue, and completing
// the shared outcome releases the waiting caller. Queue state changes under one mutex, but tasks,
// wake-ups and outcome completions run outside it, so they may call back into the queue.
void Outcome::succeed(bool value) {
  {
    std::lock_guard lock(_mutex);
    if (_done) return;
    _done = true;
    _ok = true;
    _value = value;
  }
  _changed.notify_all();
}

void Outcome::fail(std::string error) {
  {
    std::lock_guard lock(_mutex);
    // Lets callers fail an outcome without checking it first: once it is completed, this does
    // nothing.
    if (_done) return;
    _done = true;
    _error = std::move(error);
  }
  _changed.notify_all();
}

bool Outcome::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  // The predicate covers a completion that came before the wait began, as well as spurious
  // wake-ups.
  return _changed.wait_for(lock, timeout, [this] { return _done; });
}

bool Outcome::done() const {
  std::lock_guard lock(_mutex);
  return _done;
}

bool Outcome::ok() const {
  std::lock_guard lock(_mutex);
  return _ok;
}

bool Outcome::value() const {
  std::lock_guard lock(_mutex);
  return _value;
}

std::string Outcome::error() const {
  std::lock_guard lock(_mutex);
  return _error;
}

namespace {
constexpr const char* kClosed = "the window has been destroyed";
constexpr const char* kIncomplete = "the window operation did not complete";

// Turns an exception into a failed outcome. Work that succeeded and then threw stays a success.
void run_guarded(const std::function<void(const std::shared_ptr<Outcome>&)>& work,
                 const std::shared_ptr<Outcome>& outcome) {
  try {
    work(outcome);
  } catch (const std::exception& e) {
    outcome->fail(e.what());
  } catch (...) {
    outcome->fail("unknown failure");
  }
}

bool finish(const std::shared_ptr<Outcome>& outcome) {
  if (!outcome->ok()) throw WindowError(outcome->error());
  return outcome->value();
}

std::string timed_out(std::chrono::milliseconds deadline) {
  char seconds[32];
  // %g drops trailing zeros: 1500 ms reads "1.5", 2000 ms reads "2".
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(deadline.count()) / 1000.0);
  return std::string("the window did not answer within ") + seconds +
         " s (its thread is busy or blocked)";
}
}  // namespace

OperationQueue::OperationQueue(std::chrono::milliseconds deadline, Wake wake, Turn turn)
    : _window_thread(std::this_thread::get_id()),
      _deadline(deadline),
      _wake(std::move(wake)),
      _turn(std::move(turn)) {}

bool OperationQueue::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(_mutex);
    if (_closed) return false;
    _tasks.push_back(std::move(task));
    // Only the post that finds no wake-up pending asks for one; later posts rely on the same
    // drain.
    if (!_wake_pending) wake = _wake_pending = true;
  }
  if (wake && !_wake()) {
    // Nobody will drain for this wake-up: let the next post ask again.
    std::lock_guard lock(_mutex);
    _wake_pending = false;
  }
  return true;
}

bool OperationQueue::run(std::function<void(const std::shared_ptr<Outcome>&)> work) {
  auto outcome = std::make_shared<Outcome>();
  // Tracked before it is queued, so a close() at any point from here on finds the outcome and
  // fails it.
  if (!track(outcome)) throw WindowError(kClosed);
  if (on_window_thread()) {
    run_guarded(work, outcome);
    if (!outcome->done()) {
      if (!_turn) {
        outcome->fail(kIncomplete);
      } else {
        _turn(*outcome, _deadline);
        // Takes effect only if the loop turned for the whole deadline without completing the
        // outcome.
        outcome->fail(timed_out(_deadline));
      }
    }
    return finish(outcome);
  }
  // The task owns the work and shares the outcome, so it may outlive this call.
  const bool queued = post([work = std::move(work), outcome] {
    // Skips work whose caller timed out while it was queued.
    if (!outcome->done()) run_guarded(work, outcome);
  });
  if (!queued) outcome->fail(kClosed);
  // The deadline covers time spent in the queue as well as the work itself.
  if (!outcome->wait_for(_deadline)) outcome->fail(timed_out(_deadline));
  return finish(outcome);
}

bool OperationQueue::track(const std::shared_ptr<Outcome>& outcome) {
  std::lock_guard lock(_mutex);
  if (_closed) return false;
  // Finished operations leave expired entries; pruning them here keeps the list from growing with
  // every call.
  std::erase_if(_awaited, [](const std::weak_ptr<Outcome>& w) { return w.expired(); });
  _awaited.push_back(outcome);
  return true;
}

void OperationQueue::drain() {
  {
    std::lock_guard lock(_mutex);
    // Cleared before any task is taken: a post during the loop then asks for a fresh wake-up.
    // Cleared afterwards, a task queued just after the last empty check would be left without one.
    _wake_pending = false;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(_mutex);
      // Checked again for each task, so a task that closes the queue ends the loop.
      if (_closed || _tasks.empty()) return;
      task = std::move(_tasks.front());
      _tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log_error(std::string("[App] window task failed: ") + e.what());
    } catch (...) {
      log_error("[App] window task failed");
    }
  }
}

void OperationQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::deque<std::weak_ptr<Outcome>> awaited;
  {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
    dropped.swap(_tasks);
    awaited.swap(_awaited);
  }
  // Dropped work is destroyed here, on the window thread, outside the lock.
  dropped.clear();
  for (auto& weak : awaited) {
    // An outcome nobody holds any more yields null here and is skipped.
    if (auto outcome = weak.lock()) outcome->fail(kClosed);
  }
}

bool OperationQueue::closed() const {
  std::lock_guard lock(_mutex);
  return _closed;
}

}  // namespace trovela
