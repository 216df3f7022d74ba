// IPMonitor: the periodic check of the server's address, the rescan when it stops answering, and
// the callables that report a loss, a move or its return.
#include "ip_monitor.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "discovery.h"
#include "network.h"
#include "platform/detached_thread.h"
#include "platform/log.h"
#include "platform/random.h"

namespace trovela {

// What a monitor thread or a check thread works with: the shared state, and copies of the
// services, the callables and the interval taken when the thread was started.
struct IPMonitor::Run {
  std::shared_ptr<Shared> shared;
  MonitorServices steps;
  std::function<void()> on_server_lost;
  std::function<void(const std::string&)> on_server_found;
  std::function<void()> on_server_back;
  int check_interval = 0;
};

namespace {

constexpr int kCheckedPort = 443;
constexpr double kCheckTimeout = 2.0;

// What a check found out, for the callers that joined it after it reported.
enum class Outcome { none, reachable, unreachable };

// A failing step or callable is the owner's trouble, not the monitor's: it gets its line and
// the monitor goes on watching.
template <typename Body>
void contained(const std::string& what, Body&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    log_line("[IPMonitor] ❌ " + what + " failed: " + error.what());
  } catch (...) {
    log_line("[IPMonitor] ❌ " + what + " failed: unknown error");
  }
}

}  // namespace

std::chrono::milliseconds rescan_delay(int check_interval, int jitter_percent, double unit) {
  if (!(unit >= 0.0)) unit = 0.0;  // NaN included
  if (unit >= 1.0) unit = std::nextafter(1.0, 0.0);
  if (check_interval <= 0 || jitter_percent <= 0) return std::chrono::milliseconds(0);
  const double longest_ms = 1000.0 * check_interval * jitter_percent / 100.0;
  return std::chrono::milliseconds(static_cast<long long>(std::floor(unit * longest_ms)));
}

IPMonitor::IPMonitor(int interval, MonitorServices services)
    : check_interval(interval), _services(std::move(services)) {}

MonitorServices MonitorServices::real() {
  return MonitorServices{
      [](const std::string& ip) {
        return NetworkManager::port_state(ip, kCheckedPort, kCheckTimeout);
      },
      []() -> std::optional<std::string> {
        const std::optional<ServerInfo> answer =
            find_without_sweep(DiscoveryServices::real(), config::DISCOVERY_TIMEOUT);
        if (!answer) return std::nullopt;
        return answer->ip;
      },
      [] {
        return NetworkManager::find_trovela_server(config::CERT_PORT, {},
                                                   ScanOptions{.paced = true});
      },
      trovela::random_unit,
  };
}

IPMonitor::Run IPMonitor::_make_run() const {
  return Run{_shared, _services, on_server_lost, on_server_found, on_server_back, check_interval};
}

void IPMonitor::set_server_ip(const std::string& ip) {
  {
    std::lock_guard lock(_shared->mutex);
    _shared->_current_ip = ip;
  }
  log_line("[IPMonitor] Monitoring: " + ip);
}

void IPMonitor::watch_lost(const std::string& ip) {
  {
    std::lock_guard lock(_shared->mutex);
    _shared->_current_ip = ip;
    _shared->lost = true;
  }
  log_line("[IPMonitor] Monitoring: " + ip + " (away)");
}

void IPMonitor::start() {
  unsigned generation;
  {
    std::lock_guard lock(_shared->mutex);
    if (_shared->_running) return;
    _shared->_running = true;
    generation = ++_shared->generation;
  }
  try {
    start_detached("[IPMonitor] monitor thread failed",
                   [run = _make_run(), generation] { _loop(run, generation); });
  } catch (...) {
    std::lock_guard lock(_shared->mutex);
    _shared->_running = false;
    throw;
  }
}

void IPMonitor::stop() {
  {
    std::lock_guard lock(_shared->mutex);
    _shared->_running = false;
  }
  _shared->wake.notify_all();
}

void IPMonitor::check_now() {
  {
    std::lock_guard lock(_shared->mutex);
    if (_shared->checking) {
      ++_shared->joins;
      return;
    }
    _shared->checking = true;
  }
  try {
    start_detached("[IPMonitor] check thread failed", [run = _make_run()] {
      claimed_check_in(run, /*asked=*/true, /*generation=*/0);
    });
  } catch (...) {
    std::lock_guard lock(_shared->mutex);
    _shared->checking = false;
    throw;
  }
}

bool IPMonitor::_check_running() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->checking;
}

void IPMonitor::_check() { check_in(_make_run(), /*asked=*/false); }

void IPMonitor::_loop(const Run& run, unsigned generation) {
  Shared& shared = *run.shared;
  // This loop is current while the monitor runs and has not been restarted since it began; a
  // start() after stop() raises the generation, so the older loop ends at its next test.
  const auto current = [&] { return shared._running && shared.generation == generation; };
  check_in(run, /*asked=*/false, generation);
  for (;;) {
    {
      std::unique_lock lock(shared.mutex);
      if (!current()) return;
      shared.wake.wait_for(lock, std::chrono::seconds(run.check_interval),
                           [&] { return !current(); });
      if (!current()) return;
    }
    check_in(run, /*asked=*/false, generation);
  }
}

namespace {

// Calls one callable of a check. *served takes the joins it answers: those made before it.
template <typename Body>
void report(std::mutex& mutex, const unsigned& joins, unsigned* served, const char* name,
            Body&& body) {
  if (served != nullptr) {
    std::lock_guard lock(mutex);
    *served = joins;
  }
  contained(name, body);
}

}  // namespace

void IPMonitor::check_in(const Run& run, bool asked, unsigned generation) {
  Shared& shared = *run.shared;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.checking) {
      // One check at a time: the running one reports, to an asked one as well.
      if (asked) ++shared.joins;
      return;
    }
    shared.checking = true;
  }
  claimed_check_in(run, asked, generation);
}

void IPMonitor::claimed_check_in(const Run& run, bool asked, unsigned generation) {
  Shared& shared = *run.shared;
  unsigned served;
  {
    std::lock_guard lock(shared.mutex);
    served = shared.joins;
  }
  Outcome outcome = Outcome::none;
  contained("Check", [&] {
    std::string ip;
    {
      std::lock_guard lock(shared.mutex);
      ip = shared._current_ip;
    }
    if (ip.empty()) return;

    const PortState state = run.steps.port_state(ip);
    if (state == PortState::open) {
      outcome = Outcome::reachable;
      bool back;
      {
        std::lock_guard lock(shared.mutex);
        back = asked || shared.lost;
        shared.lost = false;
      }
      if (back && run.on_server_back) {
        report(shared.mutex, shared.joins, &served, "on_server_back", run.on_server_back);
      }
      return;
    }

    outcome = Outcome::unreachable;
    {
      std::lock_guard lock(shared.mutex);
      shared.lost = true;
    }
    if (state == PortState::no_socket) {
      // Nothing is known of the server; a scan would find no socket either.
      log_line("[IPMonitor] ❌ Cannot check " + ip + ": no socket");
      if (run.on_server_lost) {
        report(shared.mutex, shared.joins, &served, "on_server_lost", run.on_server_lost);
      }
      return;
    }
    log_line("[IPMonitor] ❌ Lost: " + ip);
    if (run.on_server_lost) {
      report(shared.mutex, shared.joins, &served, "on_server_lost", run.on_server_lost);
    }
    if (_scan(run, generation, &served)) outcome = Outcome::reachable;
  });

  // Callers that joined after the last report hear the outcome once more; then the check
  // ends, and a later check_now() starts a check of its own.
  for (;;) {
    {
      std::lock_guard lock(shared.mutex);
      if (shared.joins == served) {
        shared.checking = false;
        return;
      }
      served = shared.joins;
    }
    if (outcome == Outcome::reachable && run.on_server_back) {
      contained("on_server_back", run.on_server_back);
    } else if (outcome == Outcome::unreachable && run.on_server_lost) {
      contained("on_server_lost", run.on_server_lost);
    }
  }
}

bool IPMonitor::wait_before_rescan(const Run& run, unsigned generation) {
  Shared& shared = *run.shared;
  const double unit = run.steps.random_unit ? run.steps.random_unit() : 0.0;
  const auto delay = rescan_delay(run.check_interval, build::kRescanJitterPercent, unit);
  const auto current = [&] { return shared._running && shared.generation == generation; };
  std::unique_lock lock(shared.mutex);
  if (delay.count() > 0) shared.wake.wait_for(lock, delay, [&] { return !current(); });
  return current();
}

bool IPMonitor::_scan(const Run& run, unsigned generation, unsigned* served) {
  // One datagram per till is no storm: the broadcast goes out at once. A server that answers
  // at the held address is the held address, and no sweep would tell more.
  if (run.steps.ask) {
    if (const std::optional<std::string> answered = run.steps.ask()) {
      return _take_found(run, answered, served);
    }
  }
  // The loop's sweeps wait a random share of the interval; an asked check sweeps at once.
  if (generation != 0 && !wait_before_rescan(run, generation)) return false;
  return _take_found(run, run.steps.scan(), served);
}

bool IPMonitor::_take_found(const Run& run, const std::optional<std::string>& found,
                            unsigned* served) {
  if (!found) return false;
  Shared& shared = *run.shared;
  {
    std::lock_guard lock(shared.mutex);
    if (*found == shared._current_ip) return false;
    shared._current_ip = *found;
    shared.lost = false;
  }
  log_line("[IPMonitor] ✅ Found: " + *found);
  if (run.on_server_found) {
    report(shared.mutex, shared.joins, served, "on_server_found",
           [&] { run.on_server_found(*found); });
  }
  return true;
}

}  // namespace trovela
