/*
 * Builds the controller's services as lambdas over one shared world: calls leave events in the
 * Recorder, while the clients, monitors and certificate callables they produce are kept under
 * _mutex for the test to fetch. Accessors return copies, so a test runs a callable without holding
 * that lock. Time moves only through advance(), which the now service reads back.
 */
#include "support/fake_app_services.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "config.h"

namespace trovela::test {

// The window needs the recorder and the shell needs both, so the members must stay declared in
// this order.
FakeWorld::FakeWorld()
    : recorder(std::make_shared<Recorder>()),
      window(std::make_shared<FakeWindow>(recorder)),
      shell(std::make_shared<FakeShell>(recorder, window)) {}

std::shared_ptr<FakeWorld> make_world() { return std::make_shared<FakeWorld>(); }

AppServices FakeWorld::services() {
  // Each lambda that uses the world captures this owning pointer; shared_from_this() throws unless
  // a shared_ptr already owns the world.
  const std::shared_ptr<FakeWorld> self = shared_from_this();
  AppServices services;
  services.sleep = [self](double seconds) {
    std::ostringstream text;
    text << seconds;
    self->recorder->add("sleep", text.str());
    if (self->real_sleep.count() > 0) std::this_thread::sleep_for(self->real_sleep);
    // Runs with _mutex free, so the hook may call advance() or the accessors.
    if (self->on_sleep) self->on_sleep(seconds);
  };
  services.make_discovery = [self](const DiscoveryOptions& options) {
    auto client = std::make_shared<FakeDiscovery>(self->recorder, options);
    std::lock_guard lock(self->_mutex);
    // Kept before it is handed out, so discovery(index) finds the client as soon as the controller
    // has it.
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
        // The start is already recorded when this throws, and the callables of an earlier start
        // stay in place.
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
    return FetchedCa{ServerCa{"-----BEGIN CERTIFICATE-----\nfetched\n-----END CERTIFICATE-----\n",
                              config::CERT_PATH / ("ca_" + name + ".crt")}};
  };
  services.now = [self] {
    std::lock_guard lock(self->_mutex);
    return self->_now;
  };
  // The deadline is ignored because it lies on the fake clock, which real waiting never moves. The
  // lock is released for about a millisecond at a time, and the caller has to compare now() with
  // its deadline again after each return.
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

// Empty until a certificate start has succeeded; later starts replace it.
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

// An index not created yet gives null rather than an error.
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

TrovelaApp& keep_alive(std::unique_ptr<TrovelaApp> app) {
  // Reachable from a global for the whole run, so leak checkers do not count it.
  static auto* holder = new std::vector<std::unique_ptr<TrovelaApp>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  holder->push_back(std::move(app));
  // The reference outlives later calls: a growing vector moves the owning pointers, not the
  // controllers they point to.
  return *holder->back();
}

}  // namespace trovela::test
