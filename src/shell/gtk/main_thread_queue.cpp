// MainThreadQueue: the queue, its eventfd source on the GTK main context, and the outcomes its
// callers wait for.
#include "shell/gtk/main_thread_queue.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/log.h"
#include "shell/window_shell.h"

namespace trovela::gtk {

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
    if (_done) return;
    _done = true;
    _error = std::move(error);
  }
  _changed.notify_all();
}

bool Outcome::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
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
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(deadline.count()) / 1000.0);
  return std::string("the window did not answer within ") + seconds +
         " s (the page is busy or blocked)";
}
}  // namespace

MainThreadQueue::MainThreadQueue(std::chrono::milliseconds deadline)
    : _gtk_thread(std::this_thread::get_id()), _deadline(deadline) {
  _event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_event_fd < 0) throw WindowError("cannot create the window's wake-up descriptor");
  _source_id =
      g_unix_fd_add(_event_fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_wake), this);
}

MainThreadQueue::~MainThreadQueue() {
  if (_source_id != 0) g_source_remove(_source_id);
  if (_event_fd >= 0) ::close(_event_fd);
}

bool MainThreadQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(_mutex);
    if (_closed) return false;
    _tasks.push_back(std::move(task));
  }
  // The descriptor stays open while this object lives, and posters hold it alive.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(_event_fd, &one, sizeof one);
  return true;
}

bool MainThreadQueue::run(std::function<void(const std::shared_ptr<Outcome>&)> work) {
  auto outcome = std::make_shared<Outcome>();
  if (on_gtk_thread()) {
    if (closed()) throw WindowError(kClosed);
    track(outcome);
    run_guarded(work, outcome);
    // Work that completes from a callback (a script evaluation) needs the loop to turn; a
    // timer wakes the loop when the deadline passes with nothing else to do.
    const auto give_up = std::chrono::steady_clock::now() + _deadline;
    const guint wake = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(_deadline.count()),
        [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    while (!outcome->done() && std::chrono::steady_clock::now() < give_up) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    outcome->fail(timed_out(_deadline));
    return finish(outcome);
  }
  {
    std::lock_guard lock(_mutex);
    if (_closed) throw WindowError(kClosed);
    std::erase_if(_awaited, [](const std::weak_ptr<Outcome>& w) { return w.expired(); });
    _awaited.push_back(outcome);
  }
  // The task owns the work and shares the outcome, so it may outlive this call.
  const bool queued = post([work = std::move(work), outcome] {
    if (!outcome->done()) run_guarded(work, outcome);
  });
  if (!queued) outcome->fail(kClosed);
  if (!outcome->wait_for(_deadline)) outcome->fail(timed_out(_deadline));
  return finish(outcome);
}

void MainThreadQueue::track(const std::shared_ptr<Outcome>& outcome) {
  std::lock_guard lock(_mutex);
  std::erase_if(_awaited, [](const std::weak_ptr<Outcome>& w) { return w.expired(); });
  _awaited.push_back(outcome);
}

void MainThreadQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::deque<std::weak_ptr<Outcome>> awaited;
  {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
    dropped.swap(_tasks);
    awaited.swap(_awaited);
  }
  if (_source_id != 0) g_source_remove(_source_id);
  _source_id = 0;
  // Dropped work is destroyed here, on the GTK thread, outside the lock.
  dropped.clear();
  for (auto& weak : awaited) {
    if (auto outcome = weak.lock()) outcome->fail(kClosed);
  }
}

bool MainThreadQueue::closed() const {
  std::lock_guard lock(_mutex);
  return _closed;
}

int MainThreadQueue::on_wake(int fd, unsigned /*condition*/, void* self) {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = ::read(fd, &count, sizeof count);
  static_cast<MainThreadQueue*>(self)->drain();
  return G_SOURCE_CONTINUE;
}

void MainThreadQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(_mutex);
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

}  // namespace trovela::gtk
