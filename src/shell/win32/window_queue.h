// The one way onto the Win32 window's thread: work posted from any thread runs there, in order,
// and the poster may wait for its outcome, up to a deadline. The queue itself is plain C++ (a
// mutex, a deque, condition variables); the window thread is woken through a callable that the
// shell makes a PostMessageW to its window, so that the queue is also built and checked under
// ThreadSanitizer on Linux.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trovela::win32 {

// The outcome of one operation carried out on the window thread. Created by the waiting caller
// and shared with the work: completed once, on the window thread, or failed when the caller's
// deadline passes or the queue closes. The first of these wins; a later one changes nothing.
class Outcome {
 public:
  void succeed(bool value = false);
  void fail(std::string error);
  // Blocks until completed or the time is up; true when completed.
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

class WindowQueue {
 public:
  // Asks the window thread to call drain() soon; called from any thread, never under the
  // queue's lock. False when the request could not be made (the window is gone).
  using Wake = std::function<bool()>;

  // On the window thread, which it remembers. deadline: how long run() waits for an outcome.
  WindowQueue(std::chrono::milliseconds deadline, Wake wake);
  WindowQueue(const WindowQueue&) = delete;
  WindowQueue& operator=(const WindowQueue&) = delete;

  // Any thread. Queues task to run on the window thread; false (and the task dropped) once
  // closed. At most one wake-up is outstanding however many tasks wait.
  bool post(std::function<void()> task);

  // Any thread. Carries out work on the window thread and waits until it completes the Outcome
  // it is given, the deadline passes or the queue closes. Work still queued when its caller gave
  // up is dropped, never run late. The queue owns work until it has run, so work must own what
  // it uses (capture by value). On the window thread itself work runs at once and must complete
  // its Outcome before it returns. Throws WindowError on failure, also when the deadline passed.
  bool run(std::function<void(const std::shared_ptr<Outcome>&)> work);
  std::chrono::milliseconds deadline() const { return _deadline; }

  // Window thread, when woken: runs the queued tasks in order. A task's failure is logged and
  // ends that task alone.
  void drain();

  // Window thread. Drops queued work and fails every outcome still awaited, so that no caller
  // stays blocked and no queued work touches a window that is gone.
  void close();
  bool closed() const;
  bool on_window_thread() const { return std::this_thread::get_id() == _window_thread; }

 private:
  void track(const std::shared_ptr<Outcome>& outcome);

  const std::thread::id _window_thread;
  const std::chrono::milliseconds _deadline;
  const Wake _wake;
  mutable std::mutex _mutex;
  bool _closed = false;
  bool _wake_pending = false;
  std::deque<std::function<void()>> _tasks;
  std::deque<std::weak_ptr<Outcome>> _awaited;
};

}  // namespace trovela::win32
