/*
 * Keeps the events in one list behind one mutex: add appends and wakes the waiters, which test
 * their condition again on the whole list.
 */
#include "support/recorder.h"

#include <algorithm>

namespace trovela::test {

void Recorder::add(std::string name, std::string arg, std::string arg2) {
  {
    std::lock_guard lock(_mutex);
    // The time is taken under the lock, so the order of the list and of the times agree across
    // threads.
    _events.push_back({std::move(name), std::move(arg), std::move(arg2),
                       std::chrono::steady_clock::now(), std::this_thread::get_id()});
  }
  _changed.notify_all();
}

std::vector<Event> Recorder::events() const {
  std::lock_guard lock(_mutex);
  return _events;
}

bool Recorder::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  // pred runs with the mutex held, so it must not call back into this recorder: the mutex is not
  // recursive and the call would deadlock.
  return _changed.wait_for(lock, timeout, [&] { return pred(_events); });
}

bool Recorder::wait_for_count(const std::string& name, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<Event>& events) {
        std::size_t seen = 0;
        for (const Event& event : events) seen += event.name == name ? 1 : 0;
        return seen >= count;
      },
      timeout);
}

std::size_t Recorder::count(const std::string& name) const {
  std::lock_guard lock(_mutex);
  std::size_t seen = 0;
  for (const Event& event : _events) seen += event.name == name ? 1 : 0;
  return seen;
}

void Recorder::clear() {
  std::lock_guard lock(_mutex);
  _events.clear();
}

}  // namespace trovela::test
