// The event log every controller fake writes into: each event with its time and the calling
// thread, so a test can check the order of window calls and waits across all the fakes.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovela::test {

struct Event {
  std::string name;  // "load_url", "evaluate_js", "sleep", "discover", "monitor.start", ...
  std::string arg;   // url, script, host, seconds
  std::string arg2;  // world ("page"/"launcher"), CA file, ...
  std::chrono::steady_clock::time_point at;
  std::thread::id thread;
};

// Thread-safe event log shared by the fakes of one test.
class Recorder {
 public:
  void add(std::string name, std::string arg = {}, std::string arg2 = {});
  std::vector<Event> events() const;
  // Waits until pred holds for the events recorded so far, or the timeout passes.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` events named `name` are recorded.
  bool wait_for_count(const std::string& name, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t count(const std::string& name) const;
  void clear();

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Event> _events;
};

}  // namespace trovela::test
