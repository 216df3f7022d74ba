// IPMonitor: watches the server's address with a TCP check of port 443 every check_interval
// seconds; after a failed check it reports the loss and rescans the network.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "network.h"

namespace trovela {

// The random wait before a rescan of the loop: unit (from [0, 1)) times jitter_percent of the
// interval; a unit outside [0, 1) is taken as the nearest end of it.
std::chrono::milliseconds rescan_delay(int check_interval, int jitter_percent, double unit);

// The network steps of a check: the real operations by default, fakes in tests. Each thread of
// the monitor works on the copy taken when it started.
struct MonitorServices {
  std::function<PortState(const std::string& ip)> port_state;  // TCP connect to 443, 2 s
  // The first step of every rescan, at once: the named server, then one broadcast query
  // confirmed by a probe (discovery's own steps); the confirmed address, or nothing.
  std::function<std::optional<std::string>()> ask;
  std::function<std::optional<std::string>()> scan;  // the paced subnet scan on CERT_PORT
  // A number from [0, 1) for the random wait before each sweep of the loop, which spreads
  // the sweeps of many tills that lose their server at the same moment and get no answer.
  std::function<double()> random_unit;

  static MonitorServices real();
};

// What the controller asks of the watch on the server's address. IPMonitor is the one the
// launcher runs; the controller's tests stand a recording one in.
class ServerWatch {
 public:
  ServerWatch() = default;
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;
  virtual ~ServerWatch() = default;

  virtual void set_server_ip(const std::string& ip) = 0;
  // Watches ip again as a server that is away (a move the owner could not follow, a server whose
  // certificate the window refused): the next check that finds port 443 answering there reports
  // on_server_back; one that misses it rescans as after any loss.
  virtual void watch_lost(const std::string& ip) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void check_now() = 0;

  // Callables, assigned by the owner before start(). start() and check_now() take copies of
  // them, so later assignments reach only later checks. Each runs on the thread that made the
  // check, with no lock held; what a callable throws is caught where it is called and printed.
  std::function<void()> on_server_lost;                     // after every failed check
  std::function<void(const std::string&)> on_server_found;  // a scan found a new address
  // A check found port 443 answering after a loss, or after check_now() was asked for.
  std::function<void()> on_server_back;
};

class IPMonitor final : public ServerWatch {
 public:
  explicit IPMonitor(int check_interval = config::MONITOR_INTERVAL,
                     MonitorServices services = MonitorServices::real());

  void set_server_ip(const std::string& ip) override;
  void watch_lost(const std::string& ip) override;
  // One loop at a time: a start while a loop runs does nothing; a start after stop() begins a
  // new loop, and the old one makes no further check (a check it has under way runs to its end).
  // It takes copies of the callables and of check_interval for the loop's thread.
  void start() override;
  // Ends the loop promptly: a sleep in progress is cut short, and so is the loop's wait before
  // a rescan (the rescan is then left out). Otherwise a check under way runs to its end.
  void stop() override;
  // One check at once on a check thread of its own. One check runs at a time: asked for
  // while a check runs, it joins that one, whose outcome then reaches the callables once more
  // should they have been called before the join (lost, or back for an answering server).
  void check_now() override;

  int check_interval;

  // One check on the calling thread, as each round of the loop and each check thread makes
  // it, with the callables and services as they are now.
  void _check();
  // Whether a check is under way (for diagnostics and tests).
  bool _check_running() const;

 private:
  // Shared by the monitor, its loop thread and its check threads; those threads hold it (and
  // copies of the callables and services) so that they never touch the monitor object itself.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;  // cuts the loop's sleep and wait short on stop()
    std::string _current_ip;
    bool _running = false;
    bool lost = false;        // the last check failed and no scan has found the server since
    unsigned generation = 0;  // raised by start(), so a loop from before a stop() ends
    bool checking = false;    // a check runs (on the loop or a check thread)
    unsigned joins = 0;       // raised by each check_now() that joined the running check
  };
  struct Run;
  Run _make_run() const;
  // The body of the monitor thread.
  static void _loop(const Run& run, unsigned generation);
  // Runs one check unless one is running already (then an asked one joins it).
  static void check_in(const Run& run, bool asked, unsigned generation = 0);
  static void claimed_check_in(const Run& run, bool asked, unsigned generation);
  // The random wait of the loop before a rescan; false when stop() (or a restart) came first.
  static bool wait_before_rescan(const Run& run, unsigned generation);
  // The rescan after a failed check (the broadcast at once; the sweep, after the loop's random
  // wait, only without a confirmed answer): true when it found the server at a new address
  // (and reported it).
  static bool _scan(const Run& run, unsigned generation, unsigned* served);
  // Takes an address a rescan found: true when it is a new one (then reported).
  static bool _take_found(const Run& run, const std::optional<std::string>& found,
                          unsigned* served);

  MonitorServices _services;

  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

}  // namespace trovela
