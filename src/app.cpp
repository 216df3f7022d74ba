// The controller: window phases, the setup sequence and its retries, the launch, the connection
// status and the window commands.
#include "app.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "app_timeline.h"
#include "config.h"
#include "page_scripts.h"
#include "platform/detached_thread.h"
#include "platform/failure.h"
#include "platform/log.h"
#include "platform/random.h"

namespace trovela::embedded {
extern const std::string_view control_bar_js;
}  // namespace trovela::embedded

namespace trovela {
namespace {

// go_home's wait: the home page loading before the bar, on the bridge call's own thread.
constexpr double kHomeBeforeBar = 1.0;

// Reports below 50 percent are the download, the rest the check and installation.
SetupStep certificate_step(int percent) {
  return percent < 50 ? SetupStep::DOWNLOADING : SetupStep::INSTALLING;
}

// "2027-01-02 21:30:05", the till's local time.
std::string local_date_and_time(std::chrono::system_clock::time_point when) {
  static std::mutex mutex;  // std::localtime shares one buffer
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::lock_guard lock(mutex);
  const std::tm* local = std::localtime(&seconds);
  if (local == nullptr) return "an unreadable time";
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", local);
  return {text.data(), length};
}

// The setup page's error for a server certificate the window refused. A certificate that is
// out of its validity by this till's clock names the clock's reading: a wrong clock is the
// usual cause, and a person at the till can compare it with the real date.
std::string refusal_text(const CertificateRefusal& refusal,
                         std::chrono::system_clock::time_point now) {
  const std::string clock = "this till's clock says " + local_date_and_time(now);
  switch (refusal.fault) {
    case CertificateFault::expired:
      return "The server's certificate has expired (" + clock +
             "). Check the date and time of this till and of the server.";
    case CertificateFault::not_yet_valid:
      return "The server's certificate is not valid yet (" + clock +
             "). Check the date and time of this till.";
    case CertificateFault::unknown_ca:
      return "The server at " + refusal.host +
             " presents a certificate that its CA did not issue (" + refusal.reasons + ")";
    case CertificateFault::wrong_host:
      return "The server's certificate does not name " + refusal.host + " (" + refusal.reasons +
             ")";
    case CertificateFault::other:
      break;
  }
  return "The server's certificate was refused (" + refusal.reasons + ")";
}

FetchedCa fetch_ca_again(const std::string& ip, int port) {
  try {
    CertificateManager manager;
    const Result<CheckedCa, CaFault> checked = fetch_checked_ca(manager, ip, port);
    if (!checked) return forward_failure(checked);
    // Accepted on first use: from now on this CA is the one this user trusts, as after an
    // installation. Failing to remember it does not stop the window from trusting it now.
    if (const Result<void> remembered = manager.trust.remember(checked->trusted); !remembered) {
      log_line("[Cert] ❌ " + remembered.error());
    }
    return checked->ca;
  } catch (const CertificateFolderError& failure) {
    return fail(CaFault::folder, failure.what());
  } catch (...) {
    return fail(CaFault::other, failure_text(std::current_exception()));
  }
}

// services.fetch_ca without surprises: a raised failure becomes one of its kind, and a fetch
// that fails without saying why or answers no certificate text is a failed download.
FetchedCa fetch_ca_with(const AppServices& services, const std::string& ip, int port) {
  FetchedCa fetched = fail(CaFault::download, "Download failed");
  try {
    fetched = services.fetch_ca(ip, port);
  } catch (const CertificateFolderError& failure) {
    fetched = fail(CaFault::folder, failure.what());
  } catch (...) {
    fetched = fail(CaFault::other, failure_text(std::current_exception()));
  }
  if (fetched && !fetched->pem.empty()) return fetched;
  if (!fetched && !fetched.error().empty()) return fetched;
  return fail(CaFault::download, "Download failed");
}

// Runs a page-script call whose failure the controller ignores by design (logo, setup update,
// status): the fields it reports are already stored, and the page may simply not be ready.
void evaluate_ignoring_failure(Window& window, const std::string& script, ScriptWorld world) {
  try {
    window.evaluate_js(script, world);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): ignored by design, see above
  }
}

}  // namespace

AppServices AppServices::real() {
  AppServices services;
  services.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  services.make_discovery = [](const DiscoveryOptions& options) {
    return std::make_shared<DiscoveryClient>(config::DISCOVERY_TIMEOUT, DiscoveryServices::real(),
                                             options);
  };
  services.make_monitor = [] { return std::make_shared<IPMonitor>(); };
  services.start_certificate_worker =
      [](const std::string& ip, int port, CertificateWorker::ProgressFn on_progress,
         CertificateWorker::CompleteFn on_complete, CertificateWorker::ErrorFn on_error) {
        CertificateWorker worker(ip, port);
        worker.start(std::move(on_progress), std::move(on_complete), std::move(on_error));
      };
  services.fetch_ca = fetch_ca_again;
  services.now = [] { return AppServices::Clock::now(); };
  services.wait_until = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           AppServices::Clock::time_point deadline) {
    cv.wait_until(lock, deadline);
  };
  services.random = random_unit;
  services.wall_clock = [] { return std::chrono::system_clock::now(); };
  return services;
}

double setup_retry_delay(int failures, double unit) {
  // Base 30 s, doubling per failure, at most 120 s; the jitter takes it from 2/3 to 4/3 of that.
  constexpr double kFirstBase = 30.0;
  constexpr double kLongestBase = 120.0;
  const int doublings = std::clamp(failures - 1, 0, 16);
  const double base = std::min(kFirstBase * std::ldexp(1.0, doublings), kLongestBase);
  const double jitter = std::clamp(unit, 0.0, 1.0);
  return base * (2.0 + 2.0 * jitter) / 3.0;
}

TrovelaApp::TrovelaApp(std::shared_ptr<WindowShell> shell, AppServices services)
    : _shell(std::move(shell)),
      _services(std::move(services)),
      _retry_timer("[App] Retry timer thread failed", _services.now, _services.wait_until,
                   [this](const RetryTimer::Pending& retry) { _on_retry_due(retry); }) {
  // The bridge knows its controller before any page script can reach it.
  api.set_app(this);
}

// ---- Start-up: window, splash page, setup page -------------------------------------------

void TrovelaApp::run() {
  // A non-resizable window keeps its creation size even in full screen on some platforms, so
  // it is created at the primary screen's size where the shell can read it.
  // The system's own answer where it gives one (Windows), else the shell's.
  std::optional<std::pair<int, int>> screen =
      _services.screen_size ? _services.screen_size() : std::nullopt;
  if (!screen) screen = _shell->primary_screen_size();
  const auto [width, height] = screen.value_or(std::pair{1024, 768});
  log_line("[App] Screen Resolution: " + std::to_string(width) + "x" + std::to_string(height));

  WindowSettings settings;
  settings.title = config::APP_NAME;
  settings.url = (config::UI_PATH / "splash.html").string();
  settings.width = width;
  settings.height = height;
  settings.x = 0;
  settings.y = 0;
  settings.frameless = true;
  settings.fullscreen = true;
  settings.easy_drag = false;
  settings.resizable = false;
  settings.on_top = true;
  settings.background_color = "#f8fafc";

  std::shared_ptr<Window> created = _shell->create_window(settings, api);
  {
    std::lock_guard lock(_mutex);
    window = created;
  }
  created->set_reload_handler([this] { _on_web_process_reload(); });
  created->set_page_lost_handler([this](const std::string& why) { _on_page_lost(why); });
  created->set_certificate_refused_handler(
      [this](const CertificateRefusal& refusal) { _on_certificate_refused(refusal); });
  // The desktop's close (Alt+F4, the session ending) ends the run as the close button does.
  created->set_close_handler([this] { close_app(); });
  _shell->start([this] { _on_loaded(); }, /*debug=*/false);
}

void TrovelaApp::_on_loaded() {
  log_line("[App] Window Loaded");
  if (const auto handle = _window_handle(); handle && !handle->is_fullscreen()) {
    handle->toggle_fullscreen();
  }
  _set_logo();
  _services.sleep(timeline::kSplash);
  _go_to_setup();
}

void TrovelaApp::_set_logo() {
  const auto handle = _window_handle();
  if (!handle) return;
  const std::string data_uri = config::get_logo_base64();
  if (data_uri.empty()) return;
  evaluate_ignoring_failure(*handle, logo_script(data_uri), ScriptWorld::page);
}

void TrovelaApp::_go_to_setup() {
  std::shared_ptr<Window> handle;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(_mutex);
    _phase = "setup";
    handle = window;
    attempt = ++_attempt;  // the first attempt
  }
  if (!handle) return;
  handle->load_url((config::UI_PATH / "setup.html").string());
  _services.sleep(timeline::kSetupPageLoad);
  _set_logo();
  _start_discovery(attempt);
}

// ---- Setup sequence ------------------------------------------------------------------------

bool TrovelaApp::_update_step(std::uint64_t attempt, SetupStep step, int progress,
                              const std::string& message, const std::string& error) {
  SetupState state;
  std::shared_ptr<Window> handle;
  {
    std::lock_guard lock(_mutex);
    if (attempt != _attempt) return false;
    _step = step;
    _progress = progress;
    _message = message;
    _error = error;
    if (_phase != "setup" || !window) return true;
    handle = window;
    state = {step_word(step), progress, message, error, server_ip.value_or("")};
  }
  evaluate_ignoring_failure(*handle, setup_update_script(state), ScriptWorld::page);
  return true;
}

SetupState TrovelaApp::get_setup_state() {
  std::lock_guard lock(_mutex);
  return {step_word(_step), _progress, _message, _error, server_ip.value_or("")};
}

ServerStatus TrovelaApp::get_server_status() {
  std::lock_guard lock(_mutex);
  return {server_status, server_ip.value_or("")};
}

void TrovelaApp::retry_setup() { _restart_setup(std::nullopt); }

void TrovelaApp::_restart_setup(std::optional<std::uint64_t> expected,
                                const DiscoveryOptions& options) {
  std::shared_ptr<ServerDiscovery> previous;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(_mutex);
    // Once the application runs, a new road would only start a second monitor beside the
    // first one, without a setup page to report to.
    if (_phase == "running") return;
    // An automatic retry starts only the attempt it was meant for, and only once that one has
    // failed, so it never runs beside an attempt under way.
    if (expected && (*expected != _attempt || _step != SetupStep::ERROR)) return;
    _step = SetupStep::IDLE;
    server_ip.reset();
    attempt = ++_attempt;  // the previous client's late reports are dropped from here on
    previous = _discovery;
  }
  if (_retry_timer.cancel()) _tell_page_retry(0);
  if (expected) log_line("[App] Trying setup again");
  if (previous) previous->stop();
  _services.sleep(timeline::kRetry);
  _start_discovery(attempt, options);
}

void TrovelaApp::_start_discovery(std::uint64_t attempt, const DiscoveryOptions& options) {
  if (!_update_step(attempt, SetupStep::DISCOVERING, 0, "Scanning network...")) return;
  const std::shared_ptr<ServerDiscovery> client = _services.make_discovery(options);
  {
    std::lock_guard lock(_mutex);
    // A retry that came meanwhile runs a client of its own; this one never starts.
    if (attempt != _attempt) return;
    _discovery = client;
  }
  // Both callables run on the discovery thread. The controller outlives every thread.
  client->discover(
      [this, attempt](const ServerInfo& server) { _on_discovered(attempt, server); },
      [this, attempt](const std::string& error) { _on_discovery_error(attempt, error); });
}

std::uint64_t TrovelaApp::current_attempt() {
  std::lock_guard lock(_mutex);
  return _attempt;
}

void TrovelaApp::_on_discovered(std::uint64_t attempt, const ServerInfo& server) {
  {
    std::lock_guard lock(_mutex);
    if (attempt != _attempt) return;
    server_ip = server.ip;
  }
  ServerRoad road;
  road.ip = server.ip;
  road.cert_port = server.named ? server.cert_port : config::CERT_PORT;
  log_line("[App] Server: " + server.ip);
  if (!_update_step(attempt, SetupStep::DISCOVERING, 100, "Found: " + server.ip)) return;
  _services.sleep(timeline::kAfterFound);
  _install_cert(attempt, road);
}

void TrovelaApp::_on_discovery_error(std::uint64_t attempt, const std::string& error) {
  // Nobody may be at the till: a failed discovery is tried again by itself.
  _fail_setup(attempt, error, /*retry_by_itself=*/true);
}

void TrovelaApp::_install_cert(std::uint64_t attempt, const ServerRoad& road) {
  if (!_update_step(attempt, SetupStep::DOWNLOADING, 0, "Connecting...")) return;
  // The announced ports are not used: the certificate comes from CERT_PORT, or from the port
  // of the server named for this till.
  try {
    // The three callables run on the certificate thread, each for this attempt only.
    _services.start_certificate_worker(
        road.ip, road.cert_port,
        [this, attempt](const CertProgress& progress) { _on_cert_progress(attempt, progress); },
        [this, attempt, road](const ServerCa& ca) {
          ServerRoad checked = road;
          checked.ca = ca;
          _on_cert_complete(attempt, checked);
        },
        [this, attempt](const CaFailure& failure) { _on_cert_error(attempt, failure); });
  } catch (const CertificateFolderError& failure) {
    // The worker could not be created (its certificate directory is unusable): the page
    // shows it like any other certificate failure instead of staying on "downloading".
    _on_cert_error(attempt, fail(CaFault::folder, failure.what()));
  } catch (const std::exception& failure) {
    _on_cert_error(attempt, fail(CaFault::other, failure.what()));
  }
}

void TrovelaApp::_on_cert_progress(std::uint64_t attempt, const CertProgress& progress) {
  _update_step(attempt, certificate_step(progress.percent), progress.percent, progress.message);
}

void TrovelaApp::_on_cert_complete(std::uint64_t attempt, const ServerRoad& road) {
  if (!_update_step(attempt, SetupStep::LAUNCHING, 100, "Launching...")) return;
  {
    std::lock_guard lock(_mutex);
    if (attempt != _attempt) return;
    home_url = "https://" + road.ip;
  }
  _services.sleep(timeline::kAfterLaunching);
  _launch(attempt, road);
}

void TrovelaApp::_on_cert_error(std::uint64_t attempt, const CaFailure& failure) {
  _fail_setup(attempt, failure.text, is_fault_of_the_moment(failure.kind));
}

void TrovelaApp::_fail_setup(std::uint64_t attempt, const std::string& error,
                             bool retry_by_itself) {
  if (!_update_step(attempt, SetupStep::ERROR, 0, "", error) || !retry_by_itself) return;
  const double unit = _services.random();
  double delay = 0;
  RetryTimer::Pending retry{};
  {
    std::lock_guard lock(_mutex);
    // A retry of the user's may already have begun, and only the setup page can show it.
    if (attempt != _attempt || _phase != "setup") return;
    // The broadcast goes out at the least delay; the random rest waits before the sweep.
    ++_failures_in_a_row;
    delay = setup_retry_delay(_failures_in_a_row, 0.0);
    const double sweep_wait = setup_retry_delay(_failures_in_a_row, unit) - delay;
    const auto wait = std::chrono::duration_cast<AppServices::Clock::duration>(
        std::chrono::duration<double>(delay));
    retry = RetryTimer::Pending{attempt, _services.now() + wait,
                                DiscoveryOptions{std::chrono::milliseconds(
                                    std::llround(std::max(sweep_wait, 0.0) * 1000.0))}};
  }
  try {
    _retry_timer.schedule(retry);
  } catch (const std::exception& failure) {
    log_line(std::string("[App] ❌ No automatic retry: ") + failure.what());
    return;
  }
  const long long milliseconds = std::llround(delay * 1000.0);
  log_line("[App] Trying setup again in " + std::to_string(std::llround(delay)) + " s");
  _tell_page_retry(milliseconds);
}

void TrovelaApp::_on_retry_due(const RetryTimer::Pending& retry) {
  try {
    _restart_setup(retry.attempt, retry.options);
  } catch (const std::exception& failure) {
    log_error(std::string("[App] Automatic retry failed: ") + failure.what());
  } catch (...) {
    log_error("[App] Automatic retry failed");
  }
}

void TrovelaApp::_tell_page_retry(long long milliseconds) {
  std::shared_ptr<Window> handle;
  {
    std::lock_guard lock(_mutex);
    if (_phase != "setup" || !window) return;
    handle = window;
  }
  evaluate_ignoring_failure(*handle, retry_script(milliseconds), ScriptWorld::page);
}

void TrovelaApp::_launch(std::uint64_t attempt, const ServerRoad& road) {
  if (!_update_step(attempt, SetupStep::COMPLETE, 100, "Ready!")) return;
  std::shared_ptr<Window> handle;
  std::string url;
  {
    std::lock_guard lock(_mutex);
    // A retry that came first owns the road; this attempt ends here.
    if (attempt != _attempt) return;
    _phase = "running";
    server_status = "connected";
    handle = window;
    url = home_url;
    _trusted_road = road;
  }
  if (handle) {
    // The window accepts the server's TLS chain, and lets its pages call the bridge, only
    // for the server whose CA was installed: by the text the certificate step checked, which
    // no later change of the stored file can alter.
    bool page_left = false;
    try {
      handle->trust_server(road.ip, road.ca);
      page_left = true;
      handle->load_url(url);
    } catch (const CertificateRefused& refused) {
      // The server answers with a certificate its CA does not vouch for now (the till's clock,
      // a server that changed): the setup page says what, and the road is tried again.
      const auto now =
          _services.wall_clock ? _services.wall_clock() : std::chrono::system_clock::now();
      _on_launch_failure(attempt, refusal_text(refused.refusal(), now), page_left,
                         /*retry_by_itself=*/true);
      return;
    } catch (const std::exception& failure) {
      // A window that cannot trust or load the server now (a hung web process, a missing
      // file) may well manage on the next attempt.
      _on_launch_failure(attempt, failure.what(), page_left, /*retry_by_itself=*/true);
      return;
    }
    _services.sleep(timeline::kBeforeBar);
    _inject_control_bar();
  }
  _start_monitor(road.ip);
}

void TrovelaApp::_on_launch_failure(std::uint64_t attempt, const std::string& error, bool page_left,
                                    bool retry_by_itself) {
  log_line("[App] ❌ Launch failed: " + error);
  std::shared_ptr<Window> handle;
  {
    std::lock_guard lock(_mutex);
    if (attempt != _attempt) return;
    // The application never came up: the setup page is what the window shows (again), and
    // its "Try again" must work.
    _phase = "setup";
    server_status = "disconnected";
    handle = window;
  }
  if (handle && page_left) {
    // A load that failed half-way may have left the setup page; show it again.
    try {
      handle->load_url((config::UI_PATH / "setup.html").string());
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): best effort
    }
    _services.sleep(timeline::kSetupPageLoad);
    _set_logo();
  }
  _fail_setup(attempt, error, retry_by_itself);
}

void TrovelaApp::_start_monitor(const std::string& ip) {
  if (ip.empty()) return;
  const std::shared_ptr<ServerWatch> monitor = _services.make_monitor();
  bool refused = false;
  {
    std::lock_guard lock(_mutex);
    _ip_monitor = monitor;
    refused = _certificate_refused;
  }
  monitor->set_server_ip(ip);
  // The first load already met a refused certificate: the monitor starts with the server away.
  if (refused) monitor->watch_lost(ip);
  // Each callable runs on the monitor thread or a check thread.
  monitor->on_server_lost = [this] { _update_status("disconnected"); };
  monitor->on_server_found = [this](const std::string& new_ip) { _on_reconnect(new_ip); };
  monitor->on_server_back = [this] { _on_server_back(); };
  monitor->start();
}

void TrovelaApp::_update_status(const std::string& status) {
  std::shared_ptr<Window> handle;
  {
    std::lock_guard lock(_mutex);
    server_status = status;
    handle = window;
  }
  // The connection dot belongs to the control bar, which lives in the launcher's world.
  if (handle) evaluate_ignoring_failure(*handle, status_script(status), ScriptWorld::launcher);
}

void TrovelaApp::_on_reconnect(const std::string& ip) {
  std::shared_ptr<Window> handle;
  std::shared_ptr<ServerWatch> monitor;
  ServerRoad moved;
  {
    std::lock_guard lock(_mutex);
    handle = window;
    monitor = _ip_monitor;
    moved = _trusted_road;
  }
  const std::string previous_ip = moved.ip;
  moved.ip = ip;
  const std::string url = "https://" + ip;
  // Runs on the monitor's threads: nothing may escape, and a move the window cannot follow
  // leaves the status "disconnected" and the monitor looking again. Whatever answers at the
  // new address must prove it is the same server: its own CA, with a key this till accepts.
  if (handle) {
    const FetchedCa usable = _ca_of_new_host(ip, moved.cert_port);
    if (!usable) {
      log_line("[App] ❌ Cannot follow the server to " + ip + ": " + usable.error());
      _watch_again(monitor, previous_ip);
      return;
    }
    moved.ca = *usable;
    try {
      // The same server at its new address: its CA, the window's trust and the bridge's origin
      // move with it. A certificate the window refuses leaves its trust where it was.
      handle->trust_server(ip, moved.ca);
    } catch (const std::exception& failure) {
      log_line("[App] ❌ Cannot follow the server to " + ip + ": " + failure.what());
      _update_status("disconnected");
      _watch_again(monitor, previous_ip);
      return;
    }
  }
  {
    std::lock_guard lock(_mutex);
    _trusted_road = moved;
    server_ip = ip;
    home_url = url;
    if (handle) _certificate_refused = false;
  }
  _update_status("connected");
  if (!handle) return;
  try {
    _load_and_inject(handle, url, timeline::kBeforeBar);
  } catch (const std::exception& failure) {
    // The window trusts the new address but cannot show it now: the server is away there, and
    // the monitor's next check that finds its port answering reloads it.
    log_line("[App] ❌ Cannot load the application at " + ip + ": " + failure.what());
    _update_status("disconnected");
    _watch_again(monitor, ip);
  }
}

void TrovelaApp::_watch_again(const std::shared_ptr<ServerWatch>& monitor, const std::string& ip) {
  if (monitor && !ip.empty()) monitor->watch_lost(ip);
}

FetchedCa TrovelaApp::_ca_of_new_host(const std::string& ip, int cert_port) {
  log_line("[App] Fetching the CA of " + ip + " to check it is this till's server");
  return fetch_ca_with(_services, ip, cert_port);
}

void TrovelaApp::_on_certificate_refused(const CertificateRefusal& refusal) {
  std::shared_ptr<ServerWatch> monitor;
  std::string ip;
  {
    std::lock_guard lock(_mutex);
    // Only the application's loads matter here: the setup road reports its own failures.
    if (_phase != "running") return;
    _certificate_refused = true;
    monitor = _ip_monitor;
    ip = _trusted_road.ip;
  }
  log_line("[App] ❌ The window refused the certificate of " + refusal.host + " (" +
           refusal.reasons + "): the server is lost");
  _update_status("disconnected");
  _watch_again(monitor, ip);
}

void TrovelaApp::_on_server_back() {
  bool refused = false;
  {
    std::lock_guard lock(_mutex);
    refused = std::exchange(_certificate_refused, false);
  }
  const auto handle = _window_handle();
  if (refused && handle) {
    // Port 443 answers, but the last load met a refused certificate: only a load that meets
    // none brings the status back. A refusal reported meanwhile keeps it "disconnected".
    try {
      _load_and_inject(handle, current_home_url(), timeline::kBeforeBar);
    } catch (const std::exception& failure) {
      // Still away for the window: the next check that finds the port answering tries again.
      log_line(std::string("[App] ❌ Cannot reload the application: ") + failure.what());
      std::shared_ptr<ServerWatch> monitor;
      std::string ip;
      {
        std::lock_guard lock(_mutex);
        _certificate_refused = true;
        monitor = _ip_monitor;
        ip = _trusted_road.ip;
      }
      _watch_again(monitor, ip);
      return;
    }
    {
      std::lock_guard lock(_mutex);
      if (_certificate_refused) return;
    }
    _update_status("connected");
    return;
  }
  _update_status("connected");
  if (!handle) return;
  try {
    // A load that failed while the server was away left an error page without the bar.
    if (!handle->last_load_failed()) return;
    _load_and_inject(handle, current_home_url(), timeline::kBeforeBar);
  } catch (const std::exception& failure) {
    // A monitor callback: the next check after a loss tries again.
    log_line(std::string("[App] ❌ Cannot reload the application: ") + failure.what());
  }
}

void TrovelaApp::_on_web_process_reload() {
  if (current_phase() != "running") return;
  _services.sleep(timeline::kBeforeBar);
  _inject_control_bar();
}

// The shell stopped reloading the application's page (it kept crashing or hanging): the road
// starts again from the setup page, with its error and its automatic retry; the new launch
// starts its own monitor.
void TrovelaApp::_on_page_lost(const std::string& why) {
  std::shared_ptr<ServerWatch> monitor;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(_mutex);
    if (_phase != "running") return;
    monitor = std::exchange(_ip_monitor, nullptr);
    attempt = _attempt;
  }
  if (monitor) monitor->stop();
  _on_launch_failure(attempt, "The application page stopped working (" + why + ")",
                     /*page_left=*/true, /*retry_by_itself=*/true);
}

void TrovelaApp::_load_and_inject(const std::shared_ptr<Window>& handle, const std::string& url,
                                  double wait_seconds) {
  handle->load_url(url);
  _services.sleep(wait_seconds);
  _inject_control_bar();
}

// ---- Window commands (bridge-call threads) -------------------------------------------------
// A failing window operation passes out to the shell, and the steps after it do not run.

void TrovelaApp::go_home() {
  const auto handle = _window_handle();
  if (!handle) return;
  _load_and_inject(handle, current_home_url(), kHomeBeforeBar);
}

void TrovelaApp::go_back() {
  if (const auto handle = _window_handle()) handle->evaluate_js("history.back()");
}

void TrovelaApp::go_forward() {
  if (const auto handle = _window_handle()) handle->evaluate_js("history.forward()");
}

void TrovelaApp::refresh() {
  const auto handle = _window_handle();
  if (!handle) return;
  handle->evaluate_js("location.reload()");
  // Detached: the reload request returns at once and the new document gets the bar later.
  // The controller lives until the process ends, so the thread may keep `this`.
  start_detached("[App] Re-inject thread failed", [this] {
    _services.sleep(timeline::kBeforeBar);
    _inject_control_bar();
  });
}

void TrovelaApp::toggle_theme() {
  std::shared_ptr<Window> handle;
  std::string new_theme;
  {
    std::lock_guard lock(_mutex);
    theme = theme == "light" ? "dark" : "light";
    new_theme = theme;
    handle = window;
  }
  if (!handle) return;
  handle->evaluate_js(theme_change_script(new_theme), ScriptWorld::launcher);
  handle->evaluate_js(theme_attribute_script(new_theme));
}

void TrovelaApp::minimize() {
  if (const auto handle = _window_handle()) handle->minimize();
}

void TrovelaApp::close_app() {
  std::shared_ptr<ServerWatch> monitor;
  std::shared_ptr<Window> handle;
  {
    std::lock_guard lock(_mutex);
    monitor = _ip_monitor;
    handle = window;
  }
  if (monitor) monitor->stop();
  if (handle) handle->destroy();
}

void TrovelaApp::reconnect() {
  _update_status("reconnecting");
  std::shared_ptr<ServerWatch> monitor;
  {
    std::lock_guard lock(_mutex);
    monitor = _ip_monitor;
  }
  if (monitor) monitor->check_now();
}

// ---- Control bar ---------------------------------------------------------------------------

void TrovelaApp::_inject_control_bar() {
  const auto handle = _window_handle();
  if (!handle) return;
  try {
    handle->evaluate_js(std::string(embedded::control_bar_js), ScriptWorld::launcher);
    log_line("[App] Control Bar Injected");
  } catch (const std::exception& failure) {
    log_line(std::string("[App] Injection Error: ") + failure.what());
  }
}

// ---- Field access --------------------------------------------------------------------------

std::string TrovelaApp::current_theme() {
  std::lock_guard lock(_mutex);
  return theme;
}

std::string TrovelaApp::current_phase() {
  std::lock_guard lock(_mutex);
  return _phase;
}

std::string TrovelaApp::current_home_url() {
  std::lock_guard lock(_mutex);
  return home_url;
}

std::shared_ptr<Window> TrovelaApp::_window_handle() {
  std::lock_guard lock(_mutex);
  return window;
}

}  // namespace trovela
