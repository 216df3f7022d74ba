// MainThreadQueue: the eventfd that wakes the GTK thread for the queue, and the turning of the
// main context for work that waits on the GTK thread itself.
#include "shell/gtk/main_thread_queue.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "shell/gtk/signal_guard.h"
#include "shell/window_shell.h"

namespace trovela::gtk {

namespace {
// Work that completes from a callback (a script evaluation) needs the loop to turn; a timer
// wakes the loop when the time is up with nothing else to do.
void turn_main_context(const Outcome& outcome, std::chrono::milliseconds longest) {
  const auto give_up = std::chrono::steady_clock::now() + longest;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(longest.count()),
      [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  while (!outcome.done() && std::chrono::steady_clock::now() < give_up) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(timer);
}
}  // namespace

MainThreadQueue::MainThreadQueue(std::chrono::milliseconds deadline)
    : OperationQueue(deadline, [this] { return wake(); }, &turn_main_context) {
  _event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_event_fd < 0) throw WindowError("cannot create the window's wake-up descriptor");
  _source_id =
      g_unix_fd_add(_event_fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_wake), this);
}

MainThreadQueue::~MainThreadQueue() {
  if (_source_id != 0) g_source_remove(_source_id);
  if (_event_fd >= 0) ::close(_event_fd);
}

// The descriptor stays open while this object lives, and posters hold it alive.
bool MainThreadQueue::wake() const {
  const std::uint64_t one = 1;
  return ::write(_event_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

int MainThreadQueue::on_wake(int fd, unsigned /*condition*/, void* self) {
  return guarded<int>("queue wake-up", G_SOURCE_CONTINUE, [&]() -> int {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(fd, &count, sizeof count);
    static_cast<MainThreadQueue*>(self)->drain();
    return G_SOURCE_CONTINUE;
  });
}

}  // namespace trovela::gtk
