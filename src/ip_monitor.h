// IPMonitor: watches the server's address with a TCP check of port 443 every check_interval
// seconds; after a failed check it reports the loss and rescans the network.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"

namespace trovela {

class IPMonitor {
 public:
  explicit IPMonitor(int check_interval = config::MONITOR_INTERVAL);
  virtual ~IPMonitor() = default;

  virtual void set_server_ip(const std::string& ip);
  // One loop at a time: a start while a loop runs does nothing.
  virtual void start();
  // Ends the loop promptly: a sleep in progress is cut short. A check under way runs to its end.
  virtual void stop();
  // One check at once on a check thread of its own.
  virtual void check_now();

  int check_interval;
  // Callables, assigned by the owner before start(). Each runs on the thread that made the
  // check (the monitor thread or a check thread).
  std::function<void()> on_server_lost;                     // after every failed check
  std::function<void(const std::string&)> on_server_found;  // a scan found a new address
  // A check found port 443 answering after a loss, or after check_now() was asked for.
  std::function<void()> on_server_back;

 protected:
  void _loop();
  void _check();
  void _scan();
};

}  // namespace trovela
