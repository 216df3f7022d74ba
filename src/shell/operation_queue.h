// The one way onto a window's thread, for every shell: work posted from any thread runs there,
// in order, and the poster may wait for its outcome, up to a deadline. Plain C++ (a mutex, a
// deque, condition variables); each shell hands in how its window thread is woken (an eventfd
// watched by GLib, a PostMessageW to the window), so that the queue is built and checked under
// ThreadSanitizer without any window.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trovela {

// The outcome of one operation carried out on the window thread. Created by the waiting caller
// and shared with the work: completed once, on the window thread (possibly later, from a
// callback of the window's toolkit), or failed when the caller's deadline passes or the queue
// closes. The first of these wins; a later one changes nothing.
class Outcome {
 public:
  void succeed(bool value = false);
  void fail(std::string error);
  // Blocks until completed or the time is up; true when completed. Not on the window thread
  // (see OperationQueue::run).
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

class OperationQueue {
 public:
  // Asks the window thread to call drain() soon; called from any thread, never under the
  // queue's lock. False when the request could not be made (the window is gone).
  using Wake = std::function<bool()>;
  // Window thread. Turns the window's loop until the outcome is done or the time is up, for
  // work run on the window thread itself that completes from a later callback. Empty when the
  // shell's work always completes before it returns.
  using Turn = std::function<void(const Outcome& outcome, std::chrono::milliseconds longest)>;

  // On the window thread, which it remembers. deadline: how long run() waits for an outcome.
  OperationQueue(std::chrono::milliseconds deadline, Wake wake, Turn turn = {});
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Any thread. Queues task to run on the window thread; false (and the task dropped) once
  // closed. At most one wake-up is outstanding however many tasks wait.
  bool post(std::function<void()> task);

  // Any thread. Carries out work on the window thread and waits until it completes the Outcome
  // it is given, the deadline passes or the queue closes. Work still queued when its caller gave
  // up is dropped, never run late; work that completes later changes nothing. The queue owns
  // work until it has run, so work must own what it uses (capture by value). On the window
  // thread itself work runs at once; an Outcome it leaves open is waited for by turning the
  // window's loop (Turn), or fails at once when the shell has no loop to turn. Throws
  // WindowError on failure, also when the deadline passed.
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
  // False (and nothing tracked) once closed.
  bool track(const std::shared_ptr<Outcome>& outcome);

  const std::thread::id _window_thread;
  const std::chrono::milliseconds _deadline;
  const Wake _wake;
  const Turn _turn;
  mutable std::mutex _mutex;
  bool _closed = false;
  bool _wake_pending = false;
  std::deque<std::function<void()>> _tasks;
  std::deque<std::weak_ptr<Outcome>> _awaited;
};

}  // namespace trovela
