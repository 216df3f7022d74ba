// The GTK shell's operation queue: the shared queue, woken through an eventfd watched by the
// GLib main context (g_idle_add from worker threads trips ThreadSanitizer inside GLib), and
// turning that context while work run on the GTK thread itself waits for a WebKit callback.
#pragma once
#include <chrono>

#include "shell/operation_queue.h"

namespace trovela::gtk {

class MainThreadQueue : public OperationQueue {
 public:
  // On the GTK thread, after gtk_init: watches the eventfd from the default main context.
  // deadline: how long run() waits for the outcome of work.
  explicit MainThreadQueue(std::chrono::milliseconds deadline);
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

 private:
  static int on_wake(int fd, unsigned condition, void* self);
  bool wake() const;

  int _event_fd = -1;
  unsigned _source_id = 0;
};

}  // namespace trovela::gtk
