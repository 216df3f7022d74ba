// The one way onto the GTK thread: work posted from any thread runs there, in order, and the
// poster may wait for its outcome, up to a deadline. A mutex-protected queue woken through an
// eventfd watched by the GLib main context (g_idle_add from worker threads trips
// ThreadSanitizer inside GLib).
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trovela::gtk {

// The outcome of one operation carried out on the GTK thread. Created by the waiting caller and
// shared with the work: completed once, on the GTK thread (possibly later, from a WebKit
// callback), or failed when the caller's deadline passes or the queue closes. The first of these
// wins; a later one changes nothing.
class Outcome {
 public:
  void succeed(bool value = false);
  void fail(std::string error);
  // Blocks until completed or the time is up; true when completed. Not on the GTK thread (see
  // MainThreadQueue::run).
  bool wait_for(std::chrono::milliseconds timeout);
  bool done() const;
  bool ok() const;
  bool value() const;
  std::string error() const;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  bool _ok = false;
  bool _value = false;
  std::string _error;
};

class MainThreadQueue {
 public:
  // On the GTK thread, after gtk_init: watches the eventfd from the default main context.
  // deadline: how long run() waits for the outcome of work.
  explicit MainThreadQueue(std::chrono::milliseconds deadline);
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Any thread. Queues task to run on the GTK thread; false (and the task dropped) once closed.
  bool post(std::function<void()> task);

  // Any thread. Carries out work on the GTK thread and waits until it completes the Outcome it
  // is given, the deadline passes or the queue closes. Work still queued when its caller gave up
  // is dropped; work that completes later changes nothing. The queue owns work until it has
  // run, so work must own what it uses (capture by value). On the GTK thread itself work runs
  // at once, and an Outcome it leaves open is waited for by iterating the main context. Throws
  // WindowError on failure, also when the deadline passed.
  bool run(std::function<void(const std::shared_ptr<Outcome>&)> work);
  std::chrono::milliseconds deadline() const { return _deadline; }

  // GTK thread. Stops the watch, drops queued work and fails every outcome still awaited, so
  // that no caller stays blocked and no queued work touches a window that is gone.
  void close();
  bool closed() const;
  bool on_gtk_thread() const { return std::this_thread::get_id() == _gtk_thread; }

 private:
  static int on_wake(int fd, unsigned condition, void* self);
  void drain();
  void track(const std::shared_ptr<Outcome>& outcome);

  const std::thread::id _gtk_thread;
  const std::chrono::milliseconds _deadline;
  int _event_fd = -1;
  unsigned _source_id = 0;
  mutable std::mutex _mutex;
  bool _closed = false;
  std::deque<std::function<void()>> _tasks;
  std::deque<std::weak_ptr<Outcome>> _awaited;
};

}  // namespace trovela::gtk
