// Fakes for the controller's seams: a window shell and window that record every operation
// (with the time and the calling thread) and can fail chosen ones, discovery clients and
// monitors that record their calls and hand their callables to the test, a certificate-worker
// starter, and a sleep that records the waits asked for. All of them write into one Recorder,
// so a test can check the order of window calls and waits across all of them.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "certificate.h"
#include "discovery.h"
#include "ip_monitor.h"
#include "shell/window_shell.h"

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

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::shared_ptr<Recorder> recorder) : _recorder(std::move(recorder)) {}

  // The next operations named `name` whose argument contains `needle` throw WindowError(text).
  void fail(const std::string& name, const std::string& needle = {},
            const std::string& text = "window operation failed");
  void clear_failures();
  void set_fullscreen(bool value);
  void set_last_load_failed(bool value);
  std::function<void()> reload_handler() const;
  std::function<void()> close_handler() const;
  std::function<void(const std::string&)> page_lost_handler() const;
  std::function<void(const CertificateRefusal&)> refused_handler() const;
  // The next trust_server calls for a host containing `needle` throw CertificateRefused.
  void refuse(const std::string& needle, CertificateFault fault);

  bool is_fullscreen() override;
  void toggle_fullscreen() override;
  void load_url(const std::string& url) override;
  void evaluate_js(const std::string& script, ScriptWorld world = ScriptWorld::page) override;
  void minimize() override;
  void present() override;
  void destroy() override;
  void trust_server(const std::string& host, const std::filesystem::path& ca_file) override;
  bool last_load_failed() override;
  void set_reload_handler(std::function<void()> handler) override;
  // Kept for the test, not recorded: the desktop's close request is no window operation.
  void set_close_handler(std::function<void()> handler) override;
  // Kept for the test, not recorded either: the shell giving a page up is no window operation.
  void set_page_lost_handler(std::function<void(const std::string&)> handler) override;
  // Kept for the test to call, not recorded: the shell's report is no window operation.
  void set_certificate_refused_handler(
      std::function<void(const CertificateRefusal&)> handler) override;

 private:
  struct Failure {
    std::string name;
    std::string needle;
    std::string text;
  };
  void _record_or_fail(const std::string& name, const std::string& arg, const std::string& arg2);

  std::shared_ptr<Recorder> _recorder;
  mutable std::mutex _mutex;
  std::vector<Failure> _failures;
  bool _fullscreen = true;
  bool _last_load_failed = false;
  std::function<void()> _reload_handler;
  std::function<void()> _close_handler;
  std::function<void(const std::string&)> _page_lost_handler;
  std::function<void(const CertificateRefusal&)> _refused_handler;
  std::vector<std::pair<std::string, CertificateFault>> _refusals;
};

class FakeShell : public WindowShell {
 public:
  FakeShell(std::shared_ptr<Recorder> recorder, std::shared_ptr<FakeWindow> window)
      : _recorder(std::move(recorder)), _window(std::move(window)) {}

  std::optional<std::pair<int, int>> screen_size;
  // When set, create_window throws this failure instead of creating the window.
  std::function<void()> create_failure;

  std::optional<WindowSettings> settings() const;
  const Bridge* bridge() const;
  std::function<void()> on_loaded() const;
  std::optional<bool> debug() const;

  std::optional<std::pair<int, int>> primary_screen_size() override;
  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override;
  // Records the call and returns at once, as if the window had been closed.
  void start(std::function<void()> on_loaded, bool debug) override;

 private:
  std::shared_ptr<Recorder> _recorder;
  std::shared_ptr<FakeWindow> _window;
  mutable std::mutex _mutex;
  std::optional<WindowSettings> _settings;
  const Bridge* _bridge = nullptr;
  std::function<void()> _on_loaded;
  std::optional<bool> _debug;
};

// discover() records the call and keeps the callables; nothing runs until the test calls them.
class FakeDiscovery final : public ServerDiscovery {
 public:
  explicit FakeDiscovery(std::shared_ptr<Recorder> recorder, DiscoveryOptions asked = {})
      : options(asked), _recorder(std::move(recorder)) {}

  void discover(FoundFn on_found, ErrorFn on_error) override;
  void stop() override;

  FoundFn found() const;
  ErrorFn error() const;
  bool stopped() const;

  const DiscoveryOptions options;  // as the controller asked for this search

 private:
  std::shared_ptr<Recorder> _recorder;
  mutable std::mutex _mutex;
  FoundFn _found;
  ErrorFn _error;
  bool _stopped = false;
};

// Records its calls; the controller's callables stay in the public slots for the test to call.
class FakeMonitor final : public ServerWatch {
 public:
  explicit FakeMonitor(std::shared_ptr<Recorder> recorder) : _recorder(std::move(recorder)) {}

  void set_server_ip(const std::string& ip) override;
  void watch_lost(const std::string& ip) override;
  void start() override;
  void stop() override;
  void check_now() override;

 private:
  std::shared_ptr<Recorder> _recorder;
};

// Everything one controller under test talks to, wired to one Recorder. Made by make_world();
// the services it hands out keep it alive. Set the public knobs before the controller runs.
class FakeWorld : public std::enable_shared_from_this<FakeWorld> {
 public:
  FakeWorld();

  AppServices services();

  // Sleep: records "sleep" with the seconds asked for; really sleeps real_sleep (default
  // none); then runs on_sleep, if set, with the seconds (outside any lock of the fakes).
  std::chrono::microseconds real_sleep{0};
  std::function<void(double)> on_sleep;

  // Certificate starter: records "cert.start" (ip, port) and keeps the callables; throws
  // start_failure's exception when set.
  std::function<void()> start_failure;
  CertificateWorker::ProgressFn cert_progress() const;
  CertificateWorker::CompleteFn cert_complete() const;
  CertificateWorker::ErrorFn cert_error() const;

  // CA fetched again: records "ca.fetch" (ip, port) and answers fetch_answer's result, by
  // default a path under CERT_PATH named for ip (the file itself is not made).
  std::function<FetchedCa(const std::string& ip)> fetch_answer;

  // The retry's clock stands still until advance(); the wait on it polls every millisecond
  // of real time, so a timer fires soon after the test has moved the clock past its time.
  // random() answers random_value.
  void advance(std::chrono::milliseconds by);
  std::atomic<double> random_value{0.5};
  // wall_clock answers this (set before the controller runs): 2027-01-02 21:30:05 UTC.
  std::chrono::system_clock::time_point wall_time =
      std::chrono::system_clock::from_time_t(1798925405);

  std::shared_ptr<FakeDiscovery> discovery(std::size_t index) const;  // in creation order
  std::size_t discovery_count() const;
  std::shared_ptr<FakeMonitor> monitor(std::size_t index) const;
  std::size_t monitor_count() const;

  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<FakeShell> shell;

 private:
  mutable std::mutex _mutex;
  std::vector<std::shared_ptr<FakeDiscovery>> _discoveries;
  std::vector<std::shared_ptr<FakeMonitor>> _monitors;
  AppServices::Clock::time_point _now{};
  CertificateWorker::ProgressFn _progress;
  CertificateWorker::CompleteFn _complete;
  CertificateWorker::ErrorFn _error;
};

std::shared_ptr<FakeWorld> make_world();

// Controllers under test live until the process ends, as the real one does: background
// threads (re-inject, stress) may still hold them when a test returns.
TrovelaApp& keep_alive(std::unique_ptr<TrovelaApp> app);

// "page" or "launcher".
std::string world_name(ScriptWorld world);

}  // namespace trovela::test
