#include "support/fake_window.h"

#include <algorithm>
#include <sstream>

#include "config.h"

namespace trovela::test {

// ---- Recorder -------------------------------------------------------------------------------

void Recorder::add(std::string name, std::string arg, std::string arg2) {
  {
    std::lock_guard lock(_mutex);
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

std::string world_name(ScriptWorld world) {
  return world == ScriptWorld::launcher ? "launcher" : "page";
}

// ---- FakeWindow -----------------------------------------------------------------------------

void FakeWindow::fail(const std::string& name, const std::string& needle, const std::string& text) {
  std::lock_guard lock(_mutex);
  _failures.push_back({name, needle, text});
}

void FakeWindow::clear_failures() {
  std::lock_guard lock(_mutex);
  _failures.clear();
  _refusals.clear();
}

void FakeWindow::set_fullscreen(bool value) {
  std::lock_guard lock(_mutex);
  _fullscreen = value;
}

void FakeWindow::set_last_load_failed(bool value) {
  std::lock_guard lock(_mutex);
  _last_load_failed = value;
}

std::function<void()> FakeWindow::reload_handler() const {
  std::lock_guard lock(_mutex);
  return _reload_handler;
}

std::function<void()> FakeWindow::close_handler() const {
  std::lock_guard lock(_mutex);
  return _close_handler;
}

// A failing operation is recorded too (as "<name>!"), so tests see that it was attempted.
void FakeWindow::_record_or_fail(const std::string& name, const std::string& arg,
                                 const std::string& arg2) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(_mutex);
    for (const Failure& candidate : _failures) {
      if (candidate.name == name && arg.find(candidate.needle) != std::string::npos) {
        failure = candidate.text;
        break;
      }
    }
  }
  if (failure) {
    _recorder->add(name + "!", arg, arg2);
    throw WindowError(*failure);
  }
  _recorder->add(name, arg, arg2);
}

bool FakeWindow::is_fullscreen() {
  _record_or_fail("is_fullscreen", {}, {});
  std::lock_guard lock(_mutex);
  return _fullscreen;
}

void FakeWindow::toggle_fullscreen() {
  _record_or_fail("toggle_fullscreen", {}, {});
  std::lock_guard lock(_mutex);
  _fullscreen = !_fullscreen;
}

void FakeWindow::load_url(const std::string& url) { _record_or_fail("load_url", url, {}); }

void FakeWindow::evaluate_js(const std::string& script, ScriptWorld world) {
  _record_or_fail("evaluate_js", script, world_name(world));
}

void FakeWindow::minimize() { _record_or_fail("minimize", {}, {}); }

void FakeWindow::present() {
  _record_or_fail("present", {}, {});
  std::lock_guard lock(_mutex);
  _fullscreen = true;
}

void FakeWindow::destroy() { _record_or_fail("destroy", {}, {}); }

void FakeWindow::trust_server(const std::string& host, const std::filesystem::path& ca_file) {
  std::optional<CertificateFault> refused;
  {
    std::lock_guard lock(_mutex);
    for (const auto& [needle, fault] : _refusals) {
      if (host.find(needle) != std::string::npos) refused = fault;
    }
  }
  if (refused) {
    _recorder->add("trust_server!", host, ca_file.string());
    throw CertificateRefused({host, *refused, "refused by the test"});
  }
  _record_or_fail("trust_server", host, ca_file.string());
}

void FakeWindow::refuse(const std::string& needle, CertificateFault fault) {
  std::lock_guard lock(_mutex);
  _refusals.emplace_back(needle, fault);
}

std::function<void(const CertificateRefusal&)> FakeWindow::refused_handler() const {
  std::lock_guard lock(_mutex);
  return _refused_handler;
}

void FakeWindow::set_certificate_refused_handler(
    std::function<void(const CertificateRefusal&)> handler) {
  std::lock_guard lock(_mutex);
  _refused_handler = std::move(handler);
}

bool FakeWindow::last_load_failed() {
  _record_or_fail("last_load_failed", {}, {});
  std::lock_guard lock(_mutex);
  return _last_load_failed;
}

void FakeWindow::set_reload_handler(std::function<void()> handler) {
  _record_or_fail("set_reload_handler", {}, {});
  std::lock_guard lock(_mutex);
  _reload_handler = std::move(handler);
}

void FakeWindow::set_close_handler(std::function<void()> handler) {
  std::lock_guard lock(_mutex);
  _close_handler = std::move(handler);
}

std::function<void(const std::string&)> FakeWindow::page_lost_handler() const {
  std::lock_guard lock(_mutex);
  return _page_lost_handler;
}

void FakeWindow::set_page_lost_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(_mutex);
  _page_lost_handler = std::move(handler);
}

// ---- FakeShell ------------------------------------------------------------------------------

std::optional<WindowSettings> FakeShell::settings() const {
  std::lock_guard lock(_mutex);
  return _settings;
}

const Bridge* FakeShell::bridge() const {
  std::lock_guard lock(_mutex);
  return _bridge;
}

std::function<void()> FakeShell::on_loaded() const {
  std::lock_guard lock(_mutex);
  return _on_loaded;
}

std::optional<bool> FakeShell::debug() const {
  std::lock_guard lock(_mutex);
  return _debug;
}

std::optional<std::pair<int, int>> FakeShell::primary_screen_size() {
  _recorder->add("primary_screen_size");
  return screen_size;
}

std::shared_ptr<Window> FakeShell::create_window(const WindowSettings& settings, Bridge& bridge) {
  _recorder->add("create_window", settings.url);
  if (create_failure) create_failure();
  std::lock_guard lock(_mutex);
  _settings = settings;
  _bridge = &bridge;
  return _window;
}

void FakeShell::start(std::function<void()> on_loaded, bool debug) {
  _recorder->add("start", debug ? "debug" : "");
  std::lock_guard lock(_mutex);
  _on_loaded = std::move(on_loaded);
  _debug = debug;
}

// ---- FakeDiscovery / FakeMonitor ------------------------------------------------------------

// The callables are in place before "discover" is recorded, so a test that waits for the event
// from another thread can call them at once.
void FakeDiscovery::discover(FoundFn on_found, ErrorFn on_error) {
  {
    std::lock_guard lock(_mutex);
    _found = std::move(on_found);
    _error = std::move(on_error);
  }
  _recorder->add("discover");
}

void FakeDiscovery::stop() {
  _recorder->add("discovery.stop");
  std::lock_guard lock(_mutex);
  _stopped = true;
}

ServerDiscovery::FoundFn FakeDiscovery::found() const {
  std::lock_guard lock(_mutex);
  return _found;
}

ServerDiscovery::ErrorFn FakeDiscovery::error() const {
  std::lock_guard lock(_mutex);
  return _error;
}

bool FakeDiscovery::stopped() const {
  std::lock_guard lock(_mutex);
  return _stopped;
}

void FakeMonitor::set_server_ip(const std::string& ip) {
  _recorder->add("monitor.set_server_ip", ip);
}
void FakeMonitor::watch_lost(const std::string& ip) { _recorder->add("monitor.watch_lost", ip); }
void FakeMonitor::start() { _recorder->add("monitor.start"); }
void FakeMonitor::stop() { _recorder->add("monitor.stop"); }
void FakeMonitor::check_now() { _recorder->add("monitor.check_now"); }

// ---- FakeWorld ------------------------------------------------------------------------------

FakeWorld::FakeWorld()
    : recorder(std::make_shared<Recorder>()),
      window(std::make_shared<FakeWindow>(recorder)),
      shell(std::make_shared<FakeShell>(recorder, window)) {}

std::shared_ptr<FakeWorld> make_world() { return std::make_shared<FakeWorld>(); }

AppServices FakeWorld::services() {
  const std::shared_ptr<FakeWorld> self = shared_from_this();
  AppServices services;
  services.sleep = [self](double seconds) {
    std::ostringstream text;
    text << seconds;
    self->recorder->add("sleep", text.str());
    if (self->real_sleep.count() > 0) std::this_thread::sleep_for(self->real_sleep);
    if (self->on_sleep) self->on_sleep(seconds);
  };
  services.make_discovery = [self](const DiscoveryOptions& options) {
    auto client = std::make_shared<FakeDiscovery>(self->recorder, options);
    std::lock_guard lock(self->_mutex);
    self->_discoveries.push_back(client);
    return std::shared_ptr<ServerDiscovery>(client);
  };
  services.make_monitor = [self] {
    self->recorder->add("monitor.create");
    auto monitor = std::make_shared<FakeMonitor>(self->recorder);
    std::lock_guard lock(self->_mutex);
    self->_monitors.push_back(monitor);
    return std::shared_ptr<ServerWatch>(monitor);
  };
  services.start_certificate_worker =
      [self](const std::string& ip, int port, CertificateWorker::ProgressFn on_progress,
             CertificateWorker::CompleteFn on_complete, CertificateWorker::ErrorFn on_error) {
        self->recorder->add("cert.start", ip, std::to_string(port));
        if (self->start_failure) self->start_failure();
        std::lock_guard lock(self->_mutex);
        self->_progress = std::move(on_progress);
        self->_complete = std::move(on_complete);
        self->_error = std::move(on_error);
      };
  services.fetch_ca = [self](const std::string& ip, int port) {
    self->recorder->add("ca.fetch", ip, std::to_string(port));
    if (self->fetch_answer) return self->fetch_answer(ip);
    std::string name = ip;
    std::replace(name.begin(), name.end(), '.', '_');
    return FetchedCa{(config::CERT_PATH / ("ca_" + name + ".crt")).string()};
  };
  services.now = [self] {
    std::lock_guard lock(self->_mutex);
    return self->_now;
  };
  services.wait_until = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           AppServices::Clock::time_point) {
    cv.wait_for(lock, std::chrono::milliseconds(1));
  };
  services.random = [self] { return self->random_value.load(); };
  services.wall_clock = [self] { return self->wall_time; };
  return services;
}

void FakeWorld::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(_mutex);
  _now += by;
}

CertificateWorker::ProgressFn FakeWorld::cert_progress() const {
  std::lock_guard lock(_mutex);
  return _progress;
}

CertificateWorker::CompleteFn FakeWorld::cert_complete() const {
  std::lock_guard lock(_mutex);
  return _complete;
}

CertificateWorker::ErrorFn FakeWorld::cert_error() const {
  std::lock_guard lock(_mutex);
  return _error;
}

std::shared_ptr<FakeDiscovery> FakeWorld::discovery(std::size_t index) const {
  std::lock_guard lock(_mutex);
  return index < _discoveries.size() ? _discoveries[index] : nullptr;
}

std::size_t FakeWorld::discovery_count() const {
  std::lock_guard lock(_mutex);
  return _discoveries.size();
}

std::shared_ptr<FakeMonitor> FakeWorld::monitor(std::size_t index) const {
  std::lock_guard lock(_mutex);
  return index < _monitors.size() ? _monitors[index] : nullptr;
}

std::size_t FakeWorld::monitor_count() const {
  std::lock_guard lock(_mutex);
  return _monitors.size();
}

// ---- keep_alive -----------------------------------------------------------------------------

TrovelaApp& keep_alive(std::unique_ptr<TrovelaApp> app) {
  // Reachable from a global for the whole run, so leak checkers do not count it.
  static auto* holder = new std::vector<std::unique_ptr<TrovelaApp>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  holder->push_back(std::move(app));
  return *holder->back();
}

}  // namespace trovela::test
