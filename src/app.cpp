#include "app.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "config.h"
#include "platform/log.h"

namespace trovela::embedded {
extern const std::string_view control_bar_js;
}  // namespace trovela::embedded

namespace trovela {
namespace {

// Page-script texts. Every hook call is guarded by the hook's existence, so a page without
// the hook ignores it.
std::string logo_script(const std::string& data_uri) {
  return "window.setLogo && window.setLogo('" + data_uri + "')";
}

std::string setup_update_script(const SetupState& state) {
  return "window.onSetupUpdate && window.onSetupUpdate(" + to_json_text(state) + ")";
}

std::string status_script(const std::string& status) {
  return "window.updateStatus && window.updateStatus('" + status + "')";
}

// Runs a page-script call whose failure the controller ignores by design (logo, setup update,
// status): the fields it reports are already stored, and the page may simply not be ready.
void evaluate_ignoring_failure(Window& window, const std::string& script, ScriptWorld world) {
  try {
    window.evaluate_js(script, world);
  } catch (const std::exception&) {
  }
}

}  // namespace

AppServices AppServices::real() {
  AppServices services;
  services.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  services.make_discovery = [] { return std::make_shared<DiscoveryClient>(); };
  services.make_monitor = [] { return std::make_shared<IPMonitor>(); };
  services.start_certificate_worker =
      [](const std::string& ip, int port, CertificateWorker::ProgressFn on_progress,
         CertificateWorker::CompleteFn on_complete, CertificateWorker::ErrorFn on_error) {
        CertificateWorker worker(ip, port);
        worker.start(std::move(on_progress), std::move(on_complete), std::move(on_error));
      };
  return services;
}

TrovelaApp::TrovelaApp(std::shared_ptr<WindowShell> shell, AppServices services)
    : _shell(std::move(shell)), _services(std::move(services)) {
  // The bridge knows its controller before any page script can reach it.
  api.set_app(this);
}

// ---- Start-up: window, splash page, setup page -------------------------------------------

void TrovelaApp::run() {
  // A non-resizable window keeps its creation size even in full screen on some platforms, so
  // it is created at the primary screen's size where the shell can read it.
  const auto [width, height] = _shell->primary_screen_size().value_or(std::pair{1024, 768});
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
  _services.sleep(config::SPLASH_DURATION);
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
  {
    std::lock_guard lock(_mutex);
    _phase = "setup";
    handle = window;
  }
  if (!handle) return;
  handle->load_url((config::UI_PATH / "setup.html").string());
  _services.sleep(0.5);
  _set_logo();
  _start_discovery();
}

// ---- Setup sequence ------------------------------------------------------------------------

void TrovelaApp::_update_step(SetupStep step, int progress, const std::string& message,
                              const std::string& error) {
  SetupState state;
  std::shared_ptr<Window> handle;
  {
    std::lock_guard lock(_mutex);
    _step = step;
    _progress = progress;
    _message = message;
    _error = error;
    if (_phase != "setup" || !window) return;
    handle = window;
    state = {step_word(step), progress, message, error, server_ip.value_or("")};
  }
  evaluate_ignoring_failure(*handle, setup_update_script(state), ScriptWorld::page);
}

SetupState TrovelaApp::get_setup_state() {
  std::lock_guard lock(_mutex);
  return {step_word(_step), _progress, _message, _error, server_ip.value_or("")};
}

ServerStatus TrovelaApp::get_server_status() {
  std::lock_guard lock(_mutex);
  return {server_status, server_ip.value_or("")};
}

void TrovelaApp::retry_setup() {
  std::shared_ptr<DiscoveryClient> previous;
  {
    std::lock_guard lock(_mutex);
    // Once the application runs, a new road would only start a second monitor beside the
    // first one, without a setup page to report to.
    if (_phase == "running") return;
    _step = SetupStep::IDLE;
    server_ip.reset();
    ++_attempt;  // the previous client's late reports are dropped from here on
    previous = _discovery;
  }
  if (previous) previous->stop();
  _services.sleep(0.3);
  _start_discovery();
}

void TrovelaApp::_start_discovery() {
  _update_step(SetupStep::DISCOVERING, 0, "Scanning network...");
  const std::shared_ptr<DiscoveryClient> client = _services.make_discovery();
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(_mutex);
    _discovery = client;
    attempt = ++_attempt;
  }
  // Both callables run on the discovery thread. The controller outlives every thread.
  client->discover(
      [this, attempt](const ServerInfo& server) {
        if (_is_current_attempt(attempt)) _on_discovered(server);
      },
      [this, attempt](const std::string& error) {
        if (_is_current_attempt(attempt)) _on_discovery_error(error);
      });
}

bool TrovelaApp::_is_current_attempt(std::uint64_t attempt) {
  std::lock_guard lock(_mutex);
  return attempt == _attempt;
}

void TrovelaApp::_on_discovered(const ServerInfo& server) {
  log_line("[App] Server: " + server.ip);
  {
    std::lock_guard lock(_mutex);
    server_ip = server.ip;
  }
  _update_step(SetupStep::DISCOVERING, 100, "Found: " + server.ip);
  _services.sleep(0.3);
  _install_cert();
}

void TrovelaApp::_on_discovery_error(const std::string& error) {
  _update_step(SetupStep::ERROR, 0, "", error);
}

void TrovelaApp::_install_cert() {
  _update_step(SetupStep::DOWNLOADING, 0, "Connecting...");
  // The announced ports are not used: the certificate always comes from CERT_PORT.
  const std::string ip = _server_ip().value_or("");
  try {
    _services.start_certificate_worker(
        ip, config::CERT_PORT,
        [this](const CertProgress& progress) { _on_cert_progress(progress); },
        [this](const std::string& path) { _on_cert_complete(path); },
        [this](const std::string& error) { _on_cert_error(error); });
  } catch (const std::exception& failure) {
    // The worker could not be created (its certificate directory is unusable): the page
    // shows it like any other certificate failure instead of staying on "downloading".
    _on_cert_error(failure.what());
  }
}

void TrovelaApp::_on_cert_progress(const CertProgress& progress) {
  const SetupStep step = progress.percent < 50 ? SetupStep::DOWNLOADING : SetupStep::INSTALLING;
  _update_step(step, progress.percent, progress.message);
}

void TrovelaApp::_on_cert_complete(const std::string& path) {
  _update_step(SetupStep::LAUNCHING, 100, "Launching...");
  {
    std::lock_guard lock(_mutex);
    home_url = "https://" + server_ip.value_or("");
    _ca_file = path;
  }
  _services.sleep(0.5);
  _launch();
}

void TrovelaApp::_on_cert_error(const std::string& error) {
  _update_step(SetupStep::ERROR, 0, "", error);
}

void TrovelaApp::_launch() {
  _update_step(SetupStep::COMPLETE, 100, "Ready!");
  std::shared_ptr<Window> handle;
  std::string url;
  std::string ip;
  std::string ca_file;
  {
    std::lock_guard lock(_mutex);
    _phase = "running";
    server_status = "connected";
    handle = window;
    url = home_url;
    ip = server_ip.value_or("");
    ca_file = _ca_file;
  }
  if (handle) {
    // The window accepts the server's TLS chain, and lets its pages call the bridge, only
    // for the server whose CA was installed.
    handle->trust_server(ip, ca_file);
    _load_and_inject(handle, url, 1.5);
  }
  _start_monitor();
}

void TrovelaApp::_start_monitor() {
  const std::optional<std::string> ip = _server_ip();
  if (!ip || ip->empty()) return;
  const std::shared_ptr<IPMonitor> monitor = _services.make_monitor();
  {
    std::lock_guard lock(_mutex);
    _ip_monitor = monitor;
  }
  monitor->set_server_ip(*ip);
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
  std::string url;
  std::string ca_file;
  {
    std::lock_guard lock(_mutex);
    server_ip = ip;
    home_url = "https://" + ip;
    url = home_url;
    ca_file = _ca_file;
  }
  _update_status("connected");
  const auto handle = _window_handle();
  if (!handle) return;
  // The same server at its new address: its CA, the window's trust and the bridge's origin
  // move with it.
  handle->trust_server(ip, ca_file);
  _load_and_inject(handle, url, 1.5);
}

void TrovelaApp::_on_server_back() {
  _update_status("connected");
  const auto handle = _window_handle();
  // A load that failed while the server was away left an error page without the bar.
  if (!handle || !handle->last_load_failed()) return;
  _load_and_inject(handle, current_home_url(), 1.5);
}

void TrovelaApp::_on_web_process_reload() {
  if (current_phase() != "running") return;
  _services.sleep(1.5);
  _inject_control_bar();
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
  _load_and_inject(handle, current_home_url(), 1.0);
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
  std::thread([this] {
    try {
      _services.sleep(1.5);
      _inject_control_bar();
    } catch (const std::exception& failure) {
      log_error(std::string("[App] Re-inject thread failed: ") + failure.what());
    } catch (...) {
      log_error("[App] Re-inject thread failed");
    }
  }).detach();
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
  handle->evaluate_js("window.onThemeChange && window.onThemeChange('" + new_theme + "')",
                      ScriptWorld::launcher);
  handle->evaluate_js("document.documentElement.setAttribute('data-theme', '" + new_theme + "')");
}

void TrovelaApp::minimize() {
  if (const auto handle = _window_handle()) handle->minimize();
}

void TrovelaApp::close_app() {
  std::shared_ptr<IPMonitor> monitor;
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
  std::shared_ptr<IPMonitor> monitor;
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

std::optional<std::string> TrovelaApp::_server_ip() {
  std::lock_guard lock(_mutex);
  return server_ip;
}

}  // namespace trovela
