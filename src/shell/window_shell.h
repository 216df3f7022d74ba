// The desktop web-view window shell, as the controller sees it. The only GTK/WebKit code lives
// in src/shell/gtk/; another platform's shell implements the same interface.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_ca.h"

namespace trovela {

// A window operation that failed: a script that threw, a window already destroyed, ...
class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why the window refused the certificate that the trusted server presented.
enum class CertificateFault { unknown_ca, wrong_host, expired, not_yet_valid, other };

struct CertificateRefusal {
  std::string host;
  CertificateFault fault = CertificateFault::other;
  std::string reasons;  // as words, for the log: "unknown CA, wrong host"
};

// trust_server's failure when the server presents a certificate that does not verify against
// the CA it was given: the window goes on trusting the server it trusted before.
class CertificateRefused : public WindowError {
 public:
  explicit CertificateRefused(CertificateRefusal refusal)
      : WindowError("the certificate of " + refusal.host + " is refused: " + refusal.reasons),
        _refusal(std::move(refusal)) {}
  const CertificateRefusal& refusal() const noexcept { return _refusal; }

 private:
  CertificateRefusal _refusal;
};

struct WindowSettings {
  std::string title;
  std::string url;  // first page: a local file path, or an https address
  int width = 1024;
  int height = 768;
  int x = 0;
  int y = 0;
  bool frameless = true;
  bool fullscreen = true;
  bool easy_drag = false;  // dragging the page moves the window
  bool resizable = false;
  bool on_top = true;
  std::string background_color = "#f8fafc";
};

// The object whose operations page script calls by name (window.trovela.api.<name>() in page
// script, answered with a Promise).
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual std::vector<std::string> operation_names() const = 0;
  // Runs on a bridge-call thread, never on the thread that drives the window. The result
  // (null for nothing) reaches page script as an object with the same keys, in the same order;
  // a thrown failure rejects the page's Promise.
  virtual nlohmann::ordered_json call(const std::string& name) = 0;
};

// Where a page-script text runs. Page: the page's own script world, where the local pages
// define their hooks. Launcher: the launcher's isolated world, where the control bar lives;
// page script cannot see it, but both worlds share the document.
enum class ScriptWorld { page, launcher };

class Window {
 public:
  virtual ~Window() = default;
  // Every operation may be called from any thread: it is carried out on the window's own
  // thread and the caller waits for its outcome, at most the shell's deadline (about 10 s: a
  // page blocked in a dialog or a runaway script must not hold the caller for good). Failures,
  // a passed deadline included, throw WindowError; after destroy every operation fails at once.
  virtual bool is_fullscreen() = 0;
  virtual void toggle_fullscreen() = 0;
  // A local page's file-system path, or an https address.
  virtual void load_url(const std::string& url) = 0;
  virtual void evaluate_js(const std::string& script, ScriptWorld world = ScriptWorld::page) = 0;
  virtual void minimize() = 0;
  // Brings the window back to the user: restored if minimised, raised, full screen.
  virtual void present() = 0;
  virtual void destroy() = 0;
  // The server whose https origin may call the bridge, and the CA its TLS chain must verify
  // against (ca.pem, kept by the window; ca.file only names it in log lines); replaces the
  // earlier server (its origin and its certificate allowance). A server that answers with a
  // certificate which does not verify against the CA throws CertificateRefused and replaces
  // nothing; one that cannot be reached now is trusted, and its first load decides.
  virtual void trust_server(const std::string& host, const ServerCa& ca) = 0;
  // True when the last load of an https address ended in a load error.
  virtual bool last_load_failed() = 0;
  // Called on a thread of its own after the shell reloaded the page shown because the web
  // content process died or hung, so that the owner can inject what the new document lacks.
  virtual void set_reload_handler(std::function<void()> handler) = 0;
  // Called on a thread of its own when the shell stopped reloading the page shown: its web
  // process ended (crashed, or hung and ended by the shell) too often in a row, each reload
  // after a longer pause. The window is then the owner's to move; `why` says what happened.
  virtual void set_page_lost_handler(std::function<void(const std::string& why)> handler) = 0;
  // Called on a thread of its own when the user or the session asks the window to close (the
  // window manager's close, Alt+F4, a termination signal). The owner ends the window itself, as
  // its own close command does; without a handler the shell destroys the window.
  virtual void set_close_handler(std::function<void()> handler) = 0;
  // Called on a thread of its own when a load of the trusted server's https address failed
  // because the window refused the certificate it presented, so that the owner takes the
  // server as lost. A shell that loads no server pages never calls it, and drops the handler.
  virtual void set_certificate_refused_handler(
      // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink, as the other handlers
      std::function<void(const CertificateRefusal&)> /*handler*/) {}
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // The primary screen's size in pixels, or nothing when it cannot be read.
  virtual std::optional<std::pair<int, int>> primary_screen_size() = 0;
  // Creates the one window. The bridge outlives the window.
  virtual std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) = 0;
  // Runs the event loop on the calling thread until the window has been destroyed. on_loaded
  // runs once, on a thread of its own, when the window has loaded its first page.
  virtual void start(std::function<void()> on_loaded, bool debug) = 0;
};

}  // namespace trovela
