// TrovelaApp: the launcher's controller. It owns the window and walks it through its phases:
// splash page, setup page (the setup sequence), then the server's application with the
// control bar, following the server's connection status.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api.h"
#include "certificate.h"
#include "discovery.h"
#include "ip_monitor.h"
#include "platform/result.h"
#include "platform/screen.h"
#include "retry_timer.h"
#include "setup_state.h"
#include "shell/window_shell.h"

namespace trovela {

// The server's CA fetched again and checked: its text and stored file, or the failure's kind and
// its text for the user ("Download failed", a refused key, ...).
using FetchedCa = Result<ServerCa, CaFault>;

// What the controller needs from the rest of the system; tests put fakes in.
struct AppServices {
  using Clock = std::chrono::steady_clock;

  std::function<void(double seconds)> sleep;
  // A search with the options given (an automatic retry's: the random share of its wait,
  // which comes before the sweep, after the broadcast).
  std::function<std::shared_ptr<ServerDiscovery>(const DiscoveryOptions&)> make_discovery;
  std::function<std::shared_ptr<ServerWatch>()> make_monitor;
  // Creates a CertificateWorker for ip and port and starts it; a failure to create it throws.
  std::function<void(const std::string& ip, int port, CertificateWorker::ProgressFn,
                     CertificateWorker::CompleteFn, CertificateWorker::ErrorFn)>
      start_certificate_worker;
  // Downloads the CA of a host the monitor found from ip:port and judges its key as the
  // certificate worker does (same recognition, same key policy), so that the window follows
  // only the same server to a new address.
  std::function<FetchedCa(const std::string& ip, int port)> fetch_ca;
  // The primary screen's size in pixels where the system tells it (Windows), else nothing and
  // the window shell is asked.
  std::function<std::optional<std::pair<int, int>>()> screen_size = system_screen_size;

  // The clock and the wait of the automatic setup retry. wait_until waits on cv (its lock
  // released meanwhile) until deadline on this clock or a notification, whichever comes first.
  std::function<Clock::time_point()> now;
  std::function<void(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     Clock::time_point deadline)>
      wait_until;
  // A number drawn evenly from [0, 1), safe to call from any thread: the retry's jitter.
  std::function<double()> random;
  // The till's own date and time, which a refused certificate's message shows beside the fault.
  std::function<std::chrono::system_clock::time_point()> wall_clock;

  static AppServices real();
};

// Seconds until the automatic retry after `failures` failed attempts in a row (1 for the
// first), with `unit` from [0, 1) choosing the point within the window: 20-40 s after the first
// failure, doubling while it keeps failing, at most 80-160 s. A till that booted before its
// server tries again soon; many tills that failed at the same moment spread their attempts.
// The retry's broadcast goes out after the least of these (unit 0): one datagram per till is
// no storm; the rest of the wait comes before its sweep.
double setup_retry_delay(int failures, double unit);

// The road to the server as the setup sequence walks it: the address discovery found and the
// port its CA comes from, then the CA the certificate step checked (its text and stored file).
// Handed from step to step as a value, and whole to the window; the controller keeps a copy only
// of the road the window trusts.
struct ServerRoad {
  std::string ip;
  int cert_port = config::CERT_PORT;  // a named server's own port, else CERT_PORT
  ServerCa ca;                        // empty until the certificate step has checked one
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
  // The setup attempt under way (a retry starts the next one).
  std::uint64_t current_attempt();

  // Start-up thread.
  void _on_loaded();
  void _set_logo();
  void _go_to_setup();

  // Setup sequence (see docs/architecture.md for the thread of each). Every step belongs to one
  // setup attempt and does nothing once a retry has started a newer one, so reports of a
  // replaced discovery client or certificate worker (and the waits between the steps) never
  // touch the newer attempt. _update_step answers false (nothing stored or sent) then.
  bool _update_step(std::uint64_t attempt, SetupStep step, int progress, const std::string& message,
                    const std::string& error = "");
  void _start_discovery(std::uint64_t attempt, const DiscoveryOptions& options = {});
  void _on_discovered(std::uint64_t attempt, const ServerInfo& server);
  void _on_discovery_error(std::uint64_t attempt, const std::string& error);
  void _install_cert(std::uint64_t attempt, const ServerRoad& road);
  void _on_cert_progress(std::uint64_t attempt, const CertProgress& progress);
  void _on_cert_complete(std::uint64_t attempt, const ServerRoad& road);
  void _on_cert_error(std::uint64_t attempt, const CaFailure& failure);
  void _launch(std::uint64_t attempt, const ServerRoad& road);
  // Watches ip, the address the window trusts; nothing for an empty one.
  void _start_monitor(const std::string& ip);
  void _update_status(const std::string& status);
  void _on_reconnect(const std::string& ip);
  void _inject_control_bar();

  Api api;

 private:
  // Step "error" for the attempt; with retry_by_itself (a fault of the moment, not one that
  // needs a person) the controller schedules the next attempt and tells the page when.
  void _fail_setup(std::uint64_t attempt, const std::string& error, bool retry_by_itself);
  // The setup page after a failed launch: phase "setup" again, step "error".
  void _on_launch_failure(std::uint64_t attempt, const std::string& error, bool page_left,
                          bool retry_by_itself);
  // retry_setup's steps; with `expected`, only while that attempt is current and failed.
  void _restart_setup(std::optional<std::uint64_t> expected, const DiscoveryOptions& options = {});
  // The retry timer's thread: a pending retry's time came.
  void _on_retry_due(const RetryTimer::Pending& retry);
  void _tell_page_retry(long long milliseconds);
  // A move the window could not follow: the monitor watches the address the window still
  // trusts again, as a server that is away, so its next check either misses the server,
  // rescans and reports the move anew, or finds it back and reports that.
  void _watch_again(const std::shared_ptr<ServerWatch>& monitor, const std::string& ip);
  // The CA of a host the monitor found, fetched from that host and judged by the remembered
  // keys; never the file of the address the window trusted before.
  FetchedCa _ca_of_new_host(const std::string& ip, int cert_port);
  // A thread of the shell's: a load of the trusted server failed on its certificate. The server
  // is lost to the window, whatever port 443 says.
  void _on_certificate_refused(const CertificateRefusal& refusal);

  std::shared_ptr<Window> _window_handle();
  // Monitor thread or check thread: port 443 answers again at the watched address.
  void _on_server_back();
  // Shell thread, after the web content process died and the shell reloaded the page.
  void _on_web_process_reload();
  void _on_page_lost(const std::string& why);
  // Loads url, waits wait_seconds and injects the bar (the window must exist).
  void _load_and_inject(const std::shared_ptr<Window>& handle, const std::string& url,
                        double wait_seconds);

  std::shared_ptr<WindowShell> _shell;
  AppServices _services;

  // Guards every field below; held only while a field is read or written, never across a
  // sleep, a network call, a window call or a callback.
  std::mutex _mutex;
  std::shared_ptr<Window> window;
  std::string theme = "light";
  // The address the setup page and the status report: the server found by the attempt under
  // way, then the one the window trusts. Only reported; the steps hand the road on as a value.
  std::optional<std::string> server_ip;
  std::string server_status = "disconnected";
  std::string home_url;
  SetupStep _step = SetupStep::IDLE;
  int _progress = 0;
  std::string _message;
  std::string _error;
  std::string _phase = "splash";
  std::shared_ptr<ServerDiscovery> _discovery;
  std::shared_ptr<ServerWatch> _ip_monitor;
  // The road the window trusts (written whole once the launch or a move has checked it), for
  // the monitor's moves: their CA comes from its port, and a refused one leaves it as it was.
  ServerRoad _trusted_road;
  // The window refused the trusted server's certificate at its last load: the status stays
  // "disconnected" until a load after the server's return meets no refusal.
  bool _certificate_refused = false;
  // Counts setup attempts; discovery and certificate-worker callbacks of an earlier attempt
  // carry an older number and are dropped, so a retry never hears from what it replaced.
  std::uint64_t _attempt = 0;
  int _failures_in_a_row = 0;  // automatic retries scheduled since the start

  // The automatic retry: at most one pending, for the attempt that failed; "Try again" cancels
  // it, and it starts nothing once another attempt is current. Its own lock, never taken with
  // _mutex held.
  RetryTimer _retry_timer;
};

}  // namespace trovela
