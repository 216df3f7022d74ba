#include "ip_monitor.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "network.h"
#include "platform/log.h"

namespace trovela {

// What a monitor thread or a check thread works with: the shared state, and copies of the
// steps, the callables and the interval taken when the thread was started.
struct IPMonitor::Run {
  std::shared_ptr<Shared> shared;
  Steps steps;
  std::function<void()> on_server_lost;
  std::function<void(const std::string&)> on_server_found;
  std::function<void()> on_server_back;
  int check_interval = 0;
};

namespace {

constexpr int kCheckedPort = 443;
constexpr double kCheckTimeout = 2.0;

// No exception leaves a thread's entry: it ends that thread alone and is written to stderr.
template <typename Body>
void guarded(const char* thread_name, Body&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    log_error(std::string("[IPMonitor] ") + thread_name + " failed: " + error.what());
  } catch (...) {
    log_error(std::string("[IPMonitor] ") + thread_name + " failed");
  }
}

}  // namespace

IPMonitor::IPMonitor(int interval) : check_interval(interval) {}

IPMonitor::Steps IPMonitor::real_steps() {
  return Steps{
      [](const std::string& ip) {
        return NetworkManager::check_port(ip, kCheckedPort, kCheckTimeout);
      },
      [] { return NetworkManager::find_trovela_server(config::CERT_PORT); },
  };
}

IPMonitor::Run IPMonitor::_make_run() const {
  return Run{_shared, _steps, on_server_lost, on_server_found, on_server_back, check_interval};
}

void IPMonitor::set_server_ip(const std::string& ip) {
  {
    std::lock_guard lock(_shared->mutex);
    _shared->_current_ip = ip;
  }
  log_line("[IPMonitor] Monitoring: " + ip);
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
    std::thread([run = _make_run(), generation] {
      guarded("monitor thread", [&] { loop_in(run, generation); });
    }).detach();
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
  std::thread([run = _make_run()] {
    guarded("check thread", [&] { check_in(run, /*asked=*/true); });
  }).detach();
}

void IPMonitor::_loop() {
  unsigned generation;
  {
    std::lock_guard lock(_shared->mutex);
    generation = _shared->generation;
  }
  loop_in(_make_run(), generation);
}

void IPMonitor::_check() { check_in(_make_run(), /*asked=*/false); }

void IPMonitor::_scan() { scan_in(_make_run()); }

void IPMonitor::loop_in(const Run& run, unsigned generation) {
  Shared& shared = *run.shared;
  // This loop is current while the monitor runs and has not been restarted since it began; a
  // start() after stop() raises the generation, so the older loop ends at its next test.
  const auto current = [&] { return shared._running && shared.generation == generation; };
  check_in(run, /*asked=*/false);
  for (;;) {
    {
      std::unique_lock lock(shared.mutex);
      if (!current()) return;
      shared.wake.wait_for(lock, std::chrono::seconds(run.check_interval),
                           [&] { return !current(); });
      if (!current()) return;
    }
    check_in(run, /*asked=*/false);
  }
}

void IPMonitor::check_in(const Run& run, bool asked) {
  Shared& shared = *run.shared;
  std::string ip;
  {
    std::lock_guard lock(shared.mutex);
    ip = shared._current_ip;
  }
  if (ip.empty()) return;

  if (run.steps.port_open(ip)) {
    bool back;
    {
      std::lock_guard lock(shared.mutex);
      back = asked || shared.lost;
      shared.lost = false;
    }
    if (back && run.on_server_back) run.on_server_back();
    return;
  }

  {
    std::lock_guard lock(shared.mutex);
    shared.lost = true;
  }
  log_line("[IPMonitor] ❌ Lost: " + ip);
  if (run.on_server_lost) run.on_server_lost();
  scan_in(run);
}

void IPMonitor::scan_in(const Run& run) {
  const std::optional<std::string> found = run.steps.scan();
  if (!found) return;
  Shared& shared = *run.shared;
  {
    std::lock_guard lock(shared.mutex);
    // Two scans may run at once (check_now beside the loop): only the first to see the new
    // address takes it and reports it.
    if (*found == shared._current_ip) return;
    shared._current_ip = *found;
    shared.lost = false;
  }
  log_line("[IPMonitor] ✅ Found: " + *found);
  if (run.on_server_found) run.on_server_found(*found);
}

}  // namespace trovela
