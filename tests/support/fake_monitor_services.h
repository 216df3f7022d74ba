// The monitor's network as its tests fake it: a world of fake network services that records
// what the monitor did, and a monitor whose callables record into it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ip_monitor.h"

namespace trovela::test {

using namespace std::chrono_literals;

inline std::vector<std::string> monitor_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind("[IPMonitor]", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The network as the fake steps see it, and everything the monitor did, shared with the
// monitor's threads.
struct World {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> open;                  // addresses whose port 443 answers
  std::optional<std::string> scan_finds;       // what the scan returns
  std::optional<std::string> broadcast_finds;  // what the broadcast confirms (none by default)
  bool out_of_sockets = false;                 // the port check cannot open a socket
  // While set, the port check or the scan waits until it is cleared (or 10 s pass).
  bool hold_check = false;
  bool hold_scan = false;
  std::vector<double> random_units;  // what random_unit hands out, in turn (then 0)
  std::size_t random_draws = 0;
  // "check IP", "broadcast", "draw" (of the random wait), "scan", "lost", "found IP", "back"
  std::vector<std::string> events;
  std::vector<std::thread::id> check_threads;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : events) n += e == event;
    return n;
  }
  // Waits until pred(*this) holds, with the lock held while it is tested.
  template <typename Predicate>
  bool wait(Predicate pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

// Network services that play the world's part.
inline MonitorServices fake_services(const std::shared_ptr<World>& world) {
  MonitorServices services;
  services.port_state = [world](const std::string& ip) {
    std::unique_lock lock(world->mutex);
    world->events.push_back("check " + ip);
    world->check_threads.push_back(std::this_thread::get_id());
    world->changed.notify_all();
    world->changed.wait_for(lock, 10s, [&] { return !world->hold_check; });
    if (world->out_of_sockets) return PortState::no_socket;
    return world->open.count(ip) > 0 ? PortState::open : PortState::closed;
  };
  services.ask = [world] {
    std::lock_guard lock(world->mutex);
    world->events.push_back("broadcast");
    world->changed.notify_all();
    return world->broadcast_finds;
  };
  services.scan = [world] {
    std::unique_lock lock(world->mutex);
    world->events.push_back("scan");
    world->changed.notify_all();
    world->changed.wait_for(lock, 10s, [&] { return !world->hold_scan; });
    return world->scan_finds;
  };
  services.random_unit = [world] {
    std::lock_guard lock(world->mutex);
    const std::size_t draw = world->random_draws++;
    world->events.push_back("draw");
    world->changed.notify_all();
    return draw < world->random_units.size() ? world->random_units[draw] : 0.0;
  };
  return services;
}

// Makes a monitor's callables record into the world ("lost", "found <ip>", "back").
inline void record_into(IPMonitor& monitor, const std::shared_ptr<World>& world) {
  monitor.on_server_lost = [world] { world->add("lost"); };
  monitor.on_server_found = [world](const std::string& ip) { world->add("found " + ip); };
  monitor.on_server_back = [world] { world->add("back"); };
}

}  // namespace trovela::test
