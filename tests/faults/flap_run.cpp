#include "faults/flap_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ip_monitor.h"
#include "support/child_process.h"
#include "support/vlan.h"

namespace trovela::test {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kClient = "192.168.77.10";
constexpr const char* kServer = "192.168.77.20";
// The fault server reads its clock just after it opens or closes the port; on a busy machine
// it may be descheduled in between, so its line can lag the change by this much.
constexpr long long kLineLagMs = 500;

long long now_ms() {
  // steady_clock is CLOCK_MONOTONIC here, the clock of the fault server's lines.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// What the monitor's steps and callables record; shared with the monitor thread, which may
// outlive the run.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FlapEvent> events;
  std::vector<FlapCheck> checks;
  std::vector<ProcessFigures> samples;
  void add(const std::string& kind) {
    const long long at = now_ms();
    std::lock_guard lock(mutex);
    events.push_back({kind, at});
    changed.notify_all();
  }
};

// The real steps, with every port check recorded, and this process's figures read as each
// check begins (on the monitor thread, before it opens its socket).
MonitorServices recording_steps(const std::shared_ptr<Seen>& seen) {
  MonitorServices steps = MonitorServices::real();
  steps.port_state = [seen, real = steps.port_state](const std::string& ip) {
    const ProcessFigures figures = process_figures();
    const long long begin = now_ms();
    const PortState state = real(ip);
    const long long end = now_ms();
    std::lock_guard lock(seen->mutex);
    seen->samples.push_back(figures);
    seen->checks.push_back({state == PortState::open, begin, end});
    return state;
  };
  return steps;
}

// Whether port 443 was in state `up` at some moment of [from, to], by the fault server's lines.
bool port_was(const std::vector<FlapEvent>& phases, bool up, long long from, long long to) {
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const bool is_up = phases[i].kind != "down";
    const long long begin = phases[i].at_ms;
    // The last phase has no successor, so it is stretched just past the window.
    const long long end = i + 1 < phases.size() ? phases[i + 1].at_ms : to + 1;
    // With down at 6500 and up at 8000, the window 7000 to 10200 meets the closed phase 6500 to
    // 8000, so asking for up = false gives true.
    if (is_up == up && begin <= to && end >= from) return true;
  }
  return false;
}

// The reports the monitor owes for these checks: a loss for every check that found 443 closed,
// a return for an open one after a loss; nothing for an open one after an open one.
std::vector<std::string> reports_owed(const std::vector<FlapCheck>& checks) {
  std::vector<std::string> owed;
  bool lost = false;
  for (const FlapCheck& check : checks) {
    if (!check.open) {
      owed.emplace_back("lost");
    } else if (lost) {
      owed.emplace_back("back");
    }
    lost = !check.open;
  }
  return owed;
}

void judge(FlapReport& report) {
  for (const FlapCheck& check : report.checks) {
    if (!port_was(report.phases, check.open, check.begin_ms, check.end_ms + kLineLagMs)) {
      report.problems.push_back(std::string("check at ") + std::to_string(check.begin_ms) +
                                " ms saw 443 " + (check.open ? "open" : "closed") +
                                " while it was " + (check.open ? "closed" : "open"));
    }
  }
  const std::vector<std::string> owed = reports_owed(report.checks);
  std::vector<std::string> made;
  for (const FlapEvent& event : report.events) {
    if (event.kind == "lost") ++report.lost;
    if (event.kind == "back") ++report.back;
    if (event.kind != "lost" && event.kind != "back") {
      ++report.found;
      report.problems.push_back(event.kind + " at " + std::to_string(event.at_ms) +
                                " ms: the server never moved");
    }
    made.push_back(event.kind);
  }
  // The run's snapshot may end between a check and its report: that one may still be owed.
  const bool one_owed_in_flight =
      made.size() + 1 == owed.size() && std::equal(made.begin(), made.end(), owed.begin());
  if (made != owed && !one_owed_in_flight) {
    std::string line = "the reports do not follow the checks: owed";
    for (const std::string& kind : owed) line += " " + kind;
    line += "; made";
    for (const std::string& kind : made) line += " " + kind;
    report.problems.push_back(line);
  }
  if (report.lost == 0 || report.back == 0) report.problems.push_back("no loss and return seen");
  if (!report.back_at_end) report.problems.push_back("no return once 443 stayed open");
}

// A line with another first word or without a number gives nothing; words after the number are
// ignored.
std::optional<FlapEvent> phase_of(const std::string& line) {
  std::istringstream words(line);
  FlapEvent phase;
  if (!(words >> phase.kind >> phase.at_ms)) return std::nullopt;
  if (phase.kind != "up" && phase.kind != "down" && phase.kind != "steady") return std::nullopt;
  return phase;
}

}  // namespace

FlapReport run_flap(const FlapOptions& options) {
  FlapReport report;
  const auto started = Clock::now();
  try {
    test::VirtualLan lan(options.lan, kClient, {kServer});
    ChildProcess server(
        lan.in(kServer, {TROVELA_FAULT_SERVER, "flap", kServer, std::to_string(options.seconds),
                         std::to_string(options.seed)}));
    const auto first = server.read_line(10s);
    const std::optional<FlapEvent> up = first ? phase_of(*first) : std::nullopt;
    if (!up || up->kind != "up") throw std::runtime_error("the fault server did not start");
    report.phases.push_back(*up);

    auto seen = std::make_shared<Seen>();
    test::ScopedNetns client(lan.namespace_of(kClient));
    if (!test::in_network_namespace(lan.namespace_of(kClient)) ||
        !test::in_private_network_namespace()) {
      throw std::runtime_error("not in the virtual LAN's client namespace; the monitor stays off");
    }
    IPMonitor monitor(1, recording_steps(seen));
    monitor.on_server_lost = [seen] { seen->add("lost"); };
    monitor.on_server_back = [seen] { seen->add("back"); };
    monitor.on_server_found = [seen](const std::string& ip) { seen->add("found " + ip); };
    monitor.set_server_ip(kServer);
    monitor.start();

    // The server's phase lines until 443 stays open.
    const auto phases_end = Clock::now() + std::chrono::seconds(options.seconds + 20);
    std::optional<long long> steady_at;
    while (!steady_at && Clock::now() < phases_end) {
      const std::optional<std::string> line = server.read_line(500ms);
      if (!line) continue;
      if (const std::optional<FlapEvent> phase = phase_of(*line)) {
        if (phase->kind == "steady") steady_at = phase->at_ms;
        report.phases.push_back(*phase);
      }
    }
    if (!steady_at) throw std::runtime_error("the fault server stopped reporting its phases");
    // Once 443 stays open, a pending loss must be followed by a return.
    {
      std::unique_lock lock(seen->mutex);
      report.back_at_end = seen->changed.wait_for(lock, 20s, [&] {
        return !seen->events.empty() && seen->events.back().kind == "back" &&
               seen->events.back().at_ms > *steady_at;
      });
      if (!report.back_at_end && (seen->events.empty() || seen->events.back().kind == "back")) {
        // No loss pending at the end: nothing had to come back.
        report.back_at_end = true;
      }
    }
    monitor.stop();
    std::lock_guard lock(seen->mutex);
    report.events = seen->events;
    report.checks = seen->checks;
    report.samples = seen->samples.size();
    for (const ProcessFigures& sample : seen->samples) report.rss_kib.push_back(sample.rss_kib);
    if (!seen->samples.empty()) {
      report.first = seen->samples.front();
      report.start = seen->samples[seen->samples.size() / 3];
      report.end = seen->samples.back();
    }
  } catch (const std::exception& error) {
    report.error = error.what();
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (report.error.empty()) judge(report);
  return report;
}

std::string describe(const FlapReport& report) {
  const auto open_checks = std::count_if(report.checks.begin(), report.checks.end(),
                                         [](const FlapCheck& check) { return check.open; });
  std::ostringstream out;
  out << "flap run of " << report.seconds << " s: " << report.phases.size() << " port phases, "
      << report.checks.size() << " checks (" << open_checks << " open), events lost " << report.lost
      << ", back " << report.back << ", found " << report.found
      << "; back once 443 stayed open: " << (report.back_at_end ? "yes" : "no") << "\n";
  out << "  at the first check: RSS " << report.first.rss_kib << " KiB, fds " << report.first.fds
      << ", threads " << report.first.threads << "\n";
  out << "  at checks (" << report.samples << " samples), a third in -> end: RSS "
      << report.start.rss_kib << " -> " << report.end.rss_kib << " KiB, fds " << report.start.fds
      << " -> " << report.end.fds << ", threads " << report.start.threads << " -> "
      << report.end.threads << "\n";
  if (!report.rss_kib.empty()) {
    out << "  RSS at checks, in tenths of the run (KiB):";
    for (std::size_t tenth = 0; tenth <= 10; ++tenth) {
      out << " " << report.rss_kib[(report.rss_kib.size() - 1) * tenth / 10];
    }
    out << "\n";
  }
  for (const std::string& problem : report.problems) out << "  problem: " << problem << "\n";
  if (!report.error.empty()) out << "  error: " << report.error << "\n";
  return out.str();
}

}  // namespace trovela::test
