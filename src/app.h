// TrovelaApp: the launcher's controller. It owns the window and walks it through its phases:
// splash page, setup page (the setup sequence), then the server's application with the
// control bar, following the server's connection status.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api.h"
#include "certificate.h"
#include "discovery.h"
#include "ip_monitor.h"
#include "setup_state.h"
#include "shell/window_shell.h"

namespace trovela {

// What the controller needs from the rest of the system; tests put fakes in.
struct AppServices {
  std::function<void(double seconds)> sleep;
  std::function<std::shared_ptr<DiscoveryClient>()> make_discovery;
  std::function<std::shared_ptr<IPMonitor>()> make_monitor;
  // Creates a CertificateWorker for ip and port and starts it; a failure to create it throws.
  std::function<void(const std::string& ip, int port, CertificateWorker::ProgressFn,
                     CertificateWorker::CompleteFn, CertificateWorker::ErrorFn)>
      start_certificate_worker;

  static AppServices real();
};

class TrovelaApp {
 public:
  explicit TrovelaApp(std::shared_ptr<WindowShell> shell,
                      AppServices services = AppServices::real());
  TrovelaApp(const TrovelaApp&) = delete;
  TrovelaApp& operator=(const TrovelaApp&) = delete;

  // Main thread: creates the window and runs the event loop until the window is closed.
  void run();

  // Setup sequence and status (bridge-call threads).
  SetupState get_setup_state();
  ServerStatus get_server_status();
  void retry_setup();

  // Window commands (bridge-call threads).
  void go_home();
  void go_back();
  void go_forward();
  void refresh();
  void toggle_theme();
  void minimize();
  void close_app();
  void reconnect();

  // Read access for tests and diagnostics.
  std::string current_theme();
  std::string current_phase();
  std::string current_home_url();

  // Start-up thread.
  void _on_loaded();
  void _set_logo();
  void _go_to_setup();

  // Setup sequence (see docs/architecture.md for the thread of each).
  void _update_step(SetupStep step, int progress, const std::string& message,
                    const std::string& error = "");
  void _start_discovery();
  void _on_discovered(const ServerInfo& server);
  void _on_discovery_error(const std::string& error);
  void _install_cert();
  void _on_cert_progress(const CertProgress& progress);
  void _on_cert_complete(const std::string& path);
  void _on_cert_error(const std::string& error);
  void _launch();
  void _start_monitor();
  void _update_status(const std::string& status);
  void _on_reconnect(const std::string& ip);
  void _inject_control_bar();

  Api api;

 private:
  std::shared_ptr<Window> _window_handle();
  std::optional<std::string> _server_ip();
  // Monitor thread or check thread: port 443 answers again at the watched address.
  void _on_server_back();
  // Shell thread, after the web content process died and the shell reloaded the page.
  void _on_web_process_reload();
  // Loads url, waits wait_seconds and injects the bar (the window must exist).
  void _load_and_inject(const std::shared_ptr<Window>& handle, const std::string& url,
                        double wait_seconds);
  bool _is_current_attempt(std::uint64_t attempt);

  std::shared_ptr<WindowShell> _shell;
  AppServices _services;

  // Guards every field below; held only while a field is read or written, never across a
  // sleep, a network call, a window call or a callback.
  std::mutex _mutex;
  std::shared_ptr<Window> window;
  std::string theme = "light";
  std::optional<std::string> server_ip;
  std::string server_status = "disconnected";
  std::string home_url;
  SetupStep _step = SetupStep::IDLE;
  int _progress = 0;
  std::string _message;
  std::string _error;
  std::string _phase = "splash";
  std::shared_ptr<DiscoveryClient> _discovery;
  std::shared_ptr<IPMonitor> _ip_monitor;
  std::string _ca_file;  // the stored CA of the server the window trusts
  // Counts setup attempts; discovery callbacks of an earlier attempt carry an older number
  // and are dropped, so a retry never hears from the client it replaced.
  std::uint64_t _attempt = 0;
};

}  // namespace trovela
