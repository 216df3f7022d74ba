// IPMonitor: watches the server's address with a TCP check of port 443 every check_interval
// seconds; after a failed check it reports the loss and rescans the network.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"

namespace trovela {

class IPMonitor {
 public:
  explicit IPMonitor(int check_interval = config::MONITOR_INTERVAL);
  virtual ~IPMonitor() = default;

  virtual void set_server_ip(const std::string& ip);
  // One loop at a time: a start while a loop runs does nothing; a start after stop() begins a
  // new loop, and the old one makes no further check (a check it has under way runs to its end).
  virtual void start();
  // Ends the loop promptly: a sleep in progress is cut short. A check under way runs to its end.
  virtual void stop();
  // One check at once on a check thread of its own.
  virtual void check_now();

  int check_interval;
  // Callables, assigned by the owner before start(). start() and check_now() take copies of
  // them (and of check_interval), so later assignments reach only later threads. Each runs on
  // the thread that made the check (the monitor thread or a check thread), with no lock held.
  std::function<void()> on_server_lost;                     // after every failed check
  std::function<void(const std::string&)> on_server_found;  // a scan found a new address
  // A check found port 443 answering after a loss, or after check_now() was asked for.
  std::function<void()> on_server_back;

 protected:
  // The network steps of a check; real operations unless a test replaces them before start().
  struct Steps {
    std::function<bool(const std::string& ip)> port_open;  // TCP connect to 443, 2 s
    std::function<std::optional<std::string>()> scan;      // the subnet scan on CERT_PORT
  };
  static Steps real_steps();

  // On the calling thread, with the callables and steps as they are now.
  void _loop();
  void _check();
  void _scan();

  Steps _steps = real_steps();

 private:
  // Shared by the monitor, its loop thread and its check threads; those threads hold it (and
  // copies of the callables and steps) so that they never touch the monitor object itself.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;  // cuts the loop's sleep short on stop()
    std::string _current_ip;
    bool _running = false;
    bool lost = false;        // the last check failed and no scan has found the server since
    unsigned generation = 0;  // raised by start(), so a loop from before a stop() ends
  };
  struct Run;
  Run _make_run() const;
  static void loop_in(const Run& run, unsigned generation);
  static void check_in(const Run& run, bool asked);
  static void scan_in(const Run& run);

  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

}  // namespace trovela
