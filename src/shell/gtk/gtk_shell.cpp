// The GTK 3 + WebKitGTK 4.1 window shell: the window's state, its signal handlers and the
// operations the controller queues to it; the bridge's end of it lives in bridge_host.cpp.
#include "shell/gtk/gtk_shell.h"

#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/detached_thread.h"
#include "platform/dirs.h"
#include "platform/log.h"
#include "print_setting.h"
#include "shell/gtk/bridge_host.h"
#include "shell/gtk/bridge_scripts.h"
#include "shell/gtk/fullscreen_requests.h"
#include "shell/gtk/kiosk_manners.h"
#include "shell/gtk/main_thread_queue.h"
#include "shell/gtk/page_allowances.h"
#include "shell/gtk/page_loads.h"
#include "shell/gtk/page_policy.h"
#include "shell/gtk/page_recovery.h"
#include "shell/gtk/page_trust.h"
#include "shell/gtk/page_watchdog.h"
#include "shell/gtk/print_policy.h"
#include "shell/gtk/signal_guard.h"
#include "shell/gtk/tls_trust.h"
#include "shell/gtk/web_settings.h"

namespace trovela {
namespace gtk {
namespace {

constexpr const char* kDefaultBackground = "#f8fafc";

// The page's background before it paints, and the window's around it.
GdkRGBA background_colour(const std::string& text) {
  GdkRGBA colour;
  if (!gdk_rgba_parse(&colour, text.c_str())) {
    log_error("[App] unknown background colour " + text);
    gdk_rgba_parse(&colour, kDefaultBackground);
  }
  return colour;
}

struct WebDataDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Where cookies and local storage persist between runs: the user's own data directory. A home
// that cannot hold it (read-only, full, not a folder) keeps them for this run only: one line,
// and the window works as before.
std::optional<WebDataDirs> web_data_dirs() {
  const auto base = user_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(base.parent_path(), ec);
  std::string why = create_private_dir(base);
  if (why.empty() && access(base.c_str(), W_OK | X_OK) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    log_line("[App] Cookies and page storage are kept for this run only: cannot write " +
             base.string() + " (" + why + ")");
    return std::nullopt;
  }
  return WebDataDirs{base / "web-data", base / "web-cache"};
}

}  // namespace

// Everything the window owns. GTK and WebKit members are touched only on the GTK thread, by
// signal handlers and by work that arrives through the queue; other threads hold the queue and,
// at most, a weak reference to this object.
class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  WindowState(const WindowSettings& settings, Bridge& bridge, const GtkShellOptions& options)
      : _queue(std::make_shared<MainThreadQueue>(options.operation_deadline)),
        _bridge_host(std::make_shared<BridgeHost>(bridge, _queue, _trust)),
        _page_loads(std::make_shared<PageLoads>(
            _queue, _trust,
            PageLoadEvents{
                // A probe the old document's process held does not count.
                [this] { _watchdog.restart(); },
                [this] {
                  _first_loaded = true;
                  fire_on_loaded();
                },
                [this](CertificateRefusal refusal) { report_refusal(std::move(refusal)); }})),
        _print_policy(_trust, options.print_dialog_chosen),
        _page_allowances(_trust),
        _watchdog(options.page_hang_after,
                  [this](std::chrono::milliseconds waited) {
                    guarded("hang handler", [&] { end_hung_page(waited); });
                  }),
        _recovery(options.recovery),
        _page_policy(_trust, _watchdog),
        _fullscreen_requests({[this](bool on) { send_fullscreen_request(on); },
                              [this] { return wait_for_the_next_frame(); }}) {
    _trust.local_dir = local_page_dir(settings.url);
  }

  ~WindowState() = default;
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  void build(const WindowSettings& settings);
  void start(std::function<void()> on_loaded, bool debug);

  const std::shared_ptr<MainThreadQueue>& queue() const { return _queue; }
  bool closed() const { return _queue->closed(); }

  // Operations, on the GTK thread (through MainThreadQueue::run).
  WebKitWebView* view() const {
    if (_view == nullptr) throw WindowError("the window has been destroyed");
    return _view;
  }
  GtkWindow* window() const {
    if (_window == nullptr) throw WindowError("the window has been destroyed");
    return GTK_WINDOW(_window);
  }
  bool is_fullscreen() const { return _fullscreen_requests.is_fullscreen(); }
  void toggle_fullscreen() { request_fullscreen(!is_fullscreen()); }
  void enter_fullscreen() { request_fullscreen(true); }
  void present() {
    gtk_window_deiconify(window());
    enter_fullscreen();
    gtk_window_present(window());
  }
  void load(const std::string& url) {
    _page_policy.close_open_dialog("a move to another page");
    // The owner's move starts afresh, and a reload still waiting for its pause is dropped.
    _recovery.reset();
    ++_reload_generation;
    _page_loads->load(url);
  }
  void evaluate(const std::string& script, ScriptWorld world,
                const std::shared_ptr<Outcome>& outcome);
  PageLoads& page_loads() { return *_page_loads; }
  void set_reload_handler(std::function<void()> handler) { _reload_handler = std::move(handler); }
  void set_close_handler(std::function<void()> handler) { _close_handler = std::move(handler); }
  void set_page_lost_handler(std::function<void(const std::string&)> handler) {
    _page_lost_handler = std::move(handler);
  }
  void set_certificate_refused_handler(std::function<void(const CertificateRefusal&)> handler) {
    _refused_handler = std::move(handler);
  }
  // The user or the session asks the window to close: the owner's close handler decides.
  void request_close(const std::string& by);

 private:
  struct Evaluation {
    std::shared_ptr<Outcome> outcome;
  };

  // Signal handlers and WebKit callbacks: all on the GTK thread, each body inside guarded() so
  // that no exception crosses into C.
  static void on_destroy(GtkWidget* widget, WindowState* self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, WindowState* self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason,
                                        WindowState* self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, WindowState* self);
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
  static void on_frame_sent(GdkFrameClock* clock, WindowState* self);

  // The steps of build, in this order.
  void create_web_context();
  void create_content_manager();
  void create_view(const WindowSettings& settings);
  void create_window(const WindowSettings& settings);
  void connect_signals();
  void fire_on_loaded();
  void release();
  // Recovery of a page whose web process ended: the hung page ended, the paced reload, the
  // page given up (each closes the trusted page's open dialog first, as a move does).
  void end_hung_page(std::chrono::milliseconds waited);
  void recover_page(const std::string& why);
  void reload_after_pause(std::chrono::milliseconds pause);
  // Full screen: the owner's request, the request as it goes to the desktop, and the wait for the
  // frame that applies the desktop's last answer (the rules of when: fullscreen_requests.h).
  void request_fullscreen(bool on);
  void send_fullscreen_request(bool on);
  bool wait_for_the_next_frame();
  void stop_waiting_for_the_frame();
  // Tells the owner, on a thread of its own, that the trusted server's certificate was refused.
  void report_refusal(CertificateRefusal refusal);

  const std::shared_ptr<MainThreadQueue> _queue;

  // GTK thread only.
  GtkWidget* _window = nullptr;
  WebKitWebView* _view = nullptr;  // owned by _window
  WebKitWebContext* _context = nullptr;
  WebKitUserContentManager* _content = nullptr;
  WebKitSettings* _settings = nullptr;
  PageTrust _trust;
  // Declared after _trust, which they refer to.
  const std::shared_ptr<BridgeHost> _bridge_host;
  const std::shared_ptr<PageLoads> _page_loads;
  PrintPolicy _print_policy;
  PageAllowances _page_allowances;
  GdkRGBA _background{};
  std::function<void()> _on_loaded;
  std::function<void()> _reload_handler;
  std::function<void()> _close_handler;
  std::function<void(const std::string&)> _page_lost_handler;
  std::function<void(const CertificateRefusal&)> _refused_handler;
  KioskManners _kiosk_manners;
  PageWatchdog _watchdog;
  RecoveryBudget _recovery;
  // Declared after _trust and _watchdog, which it refers to.
  PagePolicy _page_policy;
  // The web process the window is ending itself, and the owner's moves so far (a paced reload of
  // an older one is dropped).
  bool _ending_hung_process = false;
  std::uint64_t _reload_generation = 0;
  bool _started = false;
  bool _first_loaded = false;
  bool _on_loaded_fired = false;
  FullscreenRequests _fullscreen_requests;
  // Between a report and the frame that applies it: the frame clock (held) whose next frame ends
  // the wait.
  GdkFrameClock* _frame_clock = nullptr;
  gulong _frame_handler = 0;
  bool _resizable = false;
};

// The window in the order WebKit needs it: the web context before the first web process, the
// scripts before the view, the view before the window that holds it, the handlers before the
// first load.
void WindowState::build(const WindowSettings& settings) {
  create_web_context();
  create_content_manager();
  create_view(settings);
  create_window(settings);
  connect_signals();
  webkit_web_view_load_uri(_view, page_uri(settings.url).c_str());
  gtk_widget_show_all(_window);
  _watchdog.watch(_view);
}

void WindowState::create_web_context() {
  const auto dirs = web_data_dirs();
  WebKitWebsiteDataManager* data = nullptr;
  if (dirs) {
    data = webkit_website_data_manager_new("base-data-directory", dirs->data.c_str(),
                                           "base-cache-directory", dirs->cache.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data),
        (dirs->data / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  _context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The web processes render what the network sends: they run in WebKit's sandbox (bubblewrap),
  // before the first of them starts. Root test runs turn it off through WebKit's own variable.
  webkit_web_context_set_sandbox_enabled(_context, TRUE);
  configure_lean_context(_context);
}

void WindowState::create_content_manager() {
  _content = webkit_user_content_manager_new();
  _bridge_host->attach(_content, [this]() -> std::optional<std::string> {
    const char* shown = webkit_web_view_get_uri(view());
    if (shown == nullptr) return std::nullopt;
    return std::string(shown);
  });
}

void WindowState::create_view(const WindowSettings& settings) {
  _settings = lean_web_settings();
  _view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", _context,
                                       "user-content-manager", _content, "settings", _settings,
                                       nullptr));
  _background = background_colour(settings.background_color);
  webkit_web_view_set_background_color(_view, &_background);
}

void WindowState::create_window(const WindowSettings& settings) {
  _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(_window);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  gtk_window_move(window, settings.x, settings.y);
  gtk_window_set_decorated(window, settings.frameless ? FALSE : TRUE);
  _resizable = settings.resizable;
  gtk_window_set_resizable(window, _resizable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, settings.on_top ? TRUE : FALSE);
  // The page never moves the window: GTK has no page-drag move unless asked for one, and
  // easy_drag is not offered on this shell.
  GtkCssProvider* css = gtk_css_provider_new();
  gchar* rgba = gdk_rgba_to_string(&_background);
  const std::string rule = std::string("window { background-color: ") + rgba + "; }";
  g_free(rgba);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(_window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (settings.fullscreen) enter_fullscreen();
  gtk_container_add(GTK_CONTAINER(_window), GTK_WIDGET(_view));
}

void WindowState::connect_signals() {
  // The GtkWindow keeps this state alive for as long as it exists.
  g_object_set_data_full(G_OBJECT(_window), "trovela-window-state",
                         new std::shared_ptr<WindowState>(shared_from_this()), [](gpointer kept) {
                           delete static_cast<std::shared_ptr<WindowState>*>(kept);
                         });
  g_signal_connect(_window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(_window, "window-state-event", G_CALLBACK(on_window_state), this);
  _page_loads->connect(_view, _context);
  g_signal_connect(_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  _page_policy.connect(_view);
  g_signal_connect(_window, "delete-event", G_CALLBACK(on_delete), this);
  _kiosk_manners.connect(_view);
  _print_policy.connect(_view);
  _page_allowances.connect(_view, _context);
}

void WindowState::start(std::function<void()> on_loaded, bool debug) {
  _on_loaded = std::move(on_loaded);
  _started = true;
  _page_policy.set_debug(debug);
  if (_settings != nullptr) webkit_settings_set_enable_developer_extras(_settings, debug);
  if (_first_loaded) fire_on_loaded();
}

void WindowState::fire_on_loaded() {
  if (!_started || _on_loaded_fired) return;
  _on_loaded_fired = true;
  if (_on_loaded) start_detached("[App] window start-up failed", _on_loaded);
}

void WindowState::request_fullscreen(bool on) {
  (void)window();  // fails once the window is gone
  _fullscreen_requests.request(on);
}

// A window of fixed size keeps that size in full screen too (its size hints bind the window
// manager, and GTK sizes a Wayland compositor's full-screen answer by them), so it turns
// resizable while full screen; its frameless full-screen window offers the user no way to resize
// it.
void WindowState::send_fullscreen_request(bool on) {
  GtkWindow* shown = window();
  if (!on) {
    gtk_window_unfullscreen(shown);
    return;
  }
  if (!gtk_window_get_resizable(shown)) {
    gtk_window_set_resizable(shown, TRUE);
    // GTK applies the new hints at its next layout; an answer that arrives before it would be
    // sized by the fixed ones, and on Wayland a frame whose size differs from the full-screen
    // state it answers is a protocol error that ends the program's connection. The hints go now.
    if (GdkWindow* surface = gtk_widget_get_window(_window); surface != nullptr) {
      GdkGeometry none{};
      gdk_window_set_geometry_hints(surface, &none, static_cast<GdkWindowHints>(0));
    }
  }
  gtk_window_fullscreen(shown);
}

// Only a Wayland compositor needs the wait (see fullscreen_requests.cpp); an X window manager takes
// requests in order.
bool WindowState::wait_for_the_next_frame() {
  if (_frame_clock != nullptr) return true;
  GdkWindow* surface = gtk_widget_get_window(_window);
  if (surface == nullptr || !GDK_IS_WAYLAND_WINDOW(surface)) return false;
  _frame_clock = GDK_FRAME_CLOCK(g_object_ref(gdk_window_get_frame_clock(surface)));
  // Connected after GDK's own handler, which sends the frame in the same emission.
  _frame_handler = g_signal_connect(_frame_clock, "after-paint", G_CALLBACK(on_frame_sent), this);
  gdk_frame_clock_request_phase(_frame_clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
  return true;
}

void WindowState::stop_waiting_for_the_frame() {
  if (_frame_clock == nullptr) return;
  g_signal_handler_disconnect(_frame_clock, _frame_handler);
  g_object_unref(_frame_clock);
  _frame_clock = nullptr;
  _frame_handler = 0;
}

void WindowState::on_frame_sent(GdkFrameClock* /*clock*/, WindowState* self) {
  guarded("frame handler", [&] {
    self->stop_waiting_for_the_frame();
    if (self->_window != nullptr) self->_fullscreen_requests.frame_sent();
  });
}

void WindowState::evaluate(const std::string& script, ScriptWorld world,
                           const std::shared_ptr<Outcome>& outcome) {
  const char* world_name = world == ScriptWorld::launcher ? kLauncherWorld : nullptr;
  webkit_web_view_evaluate_javascript(view(), script.c_str(), static_cast<gssize>(script.size()),
                                      world_name, nullptr, nullptr, &on_evaluated,
                                      new Evaluation{outcome});
}

void WindowState::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  guarded("script result handler", [&] {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
      g_object_unref(value);
      evaluation->outcome->succeed();
    } else if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR,
                               WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
      // The script ran; only its value (a node, a function) cannot travel back, and no caller
      // reads values.
      evaluation->outcome->succeed();
    } else {
      evaluation->outcome->fail(error != nullptr ? error->message : "the script failed");
    }
    g_clear_error(&error);
  });
}

void WindowState::on_destroy(GtkWidget* /*widget*/, WindowState* self) {
  guarded("window end handler", [self] { self->release(); });
}

// Ends the window's life on the GTK thread: no queued work runs after this, every waiting
// caller is released with an error and WebKit never calls back into this object again.
void WindowState::release() {
  _queue->close();
  _watchdog.stop();
  ++_reload_generation;
  _bridge_host->release();
  stop_waiting_for_the_frame();
  _fullscreen_requests.stop_waiting();
  if (_window != nullptr) g_signal_handlers_disconnect_by_data(_window, this);
  if (_view != nullptr) g_signal_handlers_disconnect_by_data(_view, this);
  _kiosk_manners.disconnect();
  _page_policy.disconnect();
  _page_loads->disconnect();
  _print_policy.disconnect();
  _page_allowances.disconnect();
  if (_content != nullptr) {
    g_signal_handlers_disconnect_by_data(_content, this);
    g_object_unref(_content);
  }
  if (_context != nullptr) g_object_unref(_context);
  if (_settings != nullptr) g_object_unref(_settings);
  _view = nullptr;
  _content = nullptr;
  _context = nullptr;
  _settings = nullptr;
  _window = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean WindowState::on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event,
                                      WindowState* self) {
  return guarded<gboolean>("window state handler", FALSE, [&]() -> gboolean {
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) == 0) return FALSE;
    const bool reported = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // An overtaken answer leaves the window the hints the request that goes again needs; a normal
    // window the desktop settled on gets its own resizability back.
    if (self->_fullscreen_requests.reported(reported) && !reported) {
      gtk_window_set_resizable(GTK_WINDOW(self->_window), self->_resizable);
    }
    return FALSE;
  });
}

namespace {
// "2", "0.5": whole seconds without a fraction.
std::string seconds_text(std::chrono::milliseconds time) {
  const long long ms = time.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100);
}
}  // namespace

void WindowState::report_refusal(CertificateRefusal refusal) {
  if (!_refused_handler) return;
  start_detached("[App] certificate refusal handler failed",
                 [handler = _refused_handler, refusal = std::move(refusal)] { handler(refusal); });
}

void WindowState::on_web_process_terminated(WebKitWebView* /*view*/,
                                            WebKitWebProcessTerminationReason reason,
                                            WindowState* self) {
  guarded("web process end handler", [&] {
    const char* why = self->_ending_hung_process                           ? "stopped answering"
                      : reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                           : "was ended";
    self->_ending_hung_process = false;
    self->recover_page(why);
  });
}

// A page that leaves the probe unanswered for the whole allowance is ended; its web process's
// end then reloads it like a crash does.
void WindowState::end_hung_page(std::chrono::milliseconds waited) {
  if (_view == nullptr) return;
  const char* shown = webkit_web_view_get_uri(_view);
  log_line("[App] The page has not answered for " + std::to_string(waited.count() / 1000) +
           " s; ending its web process: " + (shown != nullptr ? shown : ""));
  _page_policy.close_open_dialog("ending the page");
  _ending_hung_process = true;
  webkit_web_view_terminate_web_process(_view);
}

// A crash or a hang in a row is reloaded after a longer pause each time, up to the bound; past
// it the page is left and the owner told, so that a page that cannot live here does not spin.
void WindowState::recover_page(const std::string& why) {
  _watchdog.restart();
  _page_policy.close_open_dialog("reloading the page");
  const char* shown = webkit_web_view_get_uri(_view);
  const std::string uri = shown != nullptr ? shown : "";
  const auto pause = _recovery.next_reload(RecoveryBudget::Clock::now());
  const int in_a_row = _recovery.failures_in_a_row();
  if (!pause) {
    log_line("[App] The page's web process " + why + " (" + std::to_string(in_a_row) +
             " times in a row); no more reloads of " + uri);
    if (_page_lost_handler) {
      const std::string told =
          "the page's web process " + why + " " + std::to_string(in_a_row) + " times in a row";
      start_detached("[App] page-lost handler failed",
                     [handler = _page_lost_handler, told] { handler(told); });
    }
    return;
  }
  log_line("[App] The page's web process " + why + "; reloading " + uri + " in " +
           seconds_text(*pause) + " s (" + std::to_string(in_a_row) + " in a row)");
  reload_after_pause(*pause);
}

void WindowState::reload_after_pause(std::chrono::milliseconds pause) {
  struct Reload {
    std::weak_ptr<WindowState> state;
    std::uint64_t generation = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(pause.count()),
      [](gpointer data) -> gboolean {
        return guarded<gboolean>("paced reload", G_SOURCE_REMOVE, [data]() -> gboolean {
          const auto* reload = static_cast<Reload*>(data);
          const auto state = reload->state.lock();
          // A move of the owner's during the pause shows its own page instead.
          if (!state || state->_view == nullptr ||
              reload->generation != state->_reload_generation) {
            return G_SOURCE_REMOVE;
          }
          webkit_web_view_reload(state->_view);
          if (state->_reload_handler) {
            start_detached("[App] reload handler failed", state->_reload_handler);
          }
          return G_SOURCE_REMOVE;
        });
      },
      new Reload{weak_from_this(), _reload_generation},
      [](gpointer data) { delete static_cast<Reload*>(data); });
}

gboolean WindowState::on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, WindowState* self) {
  return guarded<gboolean>("close request handler", TRUE, [&]() -> gboolean {
    self->request_close("the desktop");
    return TRUE;
  });
}

void WindowState::request_close(const std::string& by) {
  if (_window == nullptr) return;
  log_line("[App] Close requested by " + by);
  if (_close_handler) {
    start_detached("[App] close handler failed", _close_handler);
  } else {
    gtk_widget_destroy(_window);
  }
}

namespace {

// The controller's handle. Every operation goes through the queue and waits for its outcome.
class GtkShellWindow final : public Window {
 public:
  explicit GtkShellWindow(std::shared_ptr<WindowState> state)
      : _state(std::move(state)), _queue(_state->queue()) {}

  bool is_fullscreen() override {
    return on_gtk([](WindowState& s, const auto& done) { done->succeed(s.is_fullscreen()); });
  }
  void toggle_fullscreen() override {
    on_gtk([](WindowState& s, const auto& done) {
      s.toggle_fullscreen();
      done->succeed();
    });
  }
  // Work captures by value: it may still sit in the queue after its caller's deadline passed.
  void load_url(const std::string& url) override {
    on_gtk([url](WindowState& s, const auto& done) {
      s.load(url);
      done->succeed();
    });
  }
  void evaluate_js(const std::string& script, ScriptWorld world) override {
    on_gtk([script, world](WindowState& s, const auto& done) { s.evaluate(script, world, done); });
  }
  void minimize() override {
    on_gtk([](WindowState& s, const auto& done) {
      gtk_window_iconify(s.window());
      done->succeed();
    });
  }
  void present() override {
    on_gtk([](WindowState& s, const auto& done) {
      s.present();
      done->succeed();
    });
  }
  void destroy() override {
    on_gtk([](WindowState& s, const auto& done) {
      GtkWindow* window = s.window();
      // Completed first: destroying closes the queue, which fails whatever is still open.
      done->succeed();
      gtk_widget_destroy(GTK_WIDGET(window));
    });
  }
  void trust_server(const std::string& host, const ServerCa& ca) override {
    // The window trusts the text it is given, never the file it came from (ca.file only names
    // it): a text without a certificate is refused here, before any handshake.
    std::string why;
    GTlsDatabase* checked = ca_database(ca.pem, why);
    if (checked == nullptr) {
      throw WindowError(ca.file.empty() ? why : why + " (" + ca.file.string() + ")");
    }
    g_object_unref(checked);
    // Read and verified on the caller's thread (a handshake may take a moment), so that the
    // first load of the server meets a certificate WebKit already allows instead of failing
    // once on it and loading again. Shared with the queued work, which may outlive a caller
    // that gave up at the deadline.
    PrefetchedCertificate presented = prefetch_server_certificate(host, ca.pem);
    if (presented.refused) {
      // Never a silent drop: the owner learns that this server is not the one it trusts, and
      // the window keeps its earlier trust.
      log_line("[SSL] ❌ Certificate of " + presented.refused->host +
               " rejected: " + presented.refused->reasons);
      throw CertificateRefused(std::move(*presented.refused));
    }
    const std::shared_ptr<GTlsCertificate> verified(presented.verified,
                                                    [](GTlsCertificate* certificate) {
                                                      if (certificate) g_object_unref(certificate);
                                                    });
    on_gtk([host, pem = ca.pem, verified](WindowState& s, const auto& done) {
      s.page_loads().trust_server(host, pem);
      if (verified) s.page_loads().allow_verified_certificate(verified.get());
      done->succeed();
    });
  }
  bool last_load_failed() override {
    return on_gtk(
        [](WindowState& s, const auto& done) { done->succeed(s.page_loads().last_load_failed()); });
  }
  void set_reload_handler(std::function<void()> handler) override {
    on_gtk([handler = std::move(handler)](WindowState& s, const auto& done) {
      s.set_reload_handler(handler);
      done->succeed();
    });
  }
  void set_close_handler(std::function<void()> handler) override {
    on_gtk([handler = std::move(handler)](WindowState& s, const auto& done) {
      s.set_close_handler(handler);
      done->succeed();
    });
  }
  void set_page_lost_handler(std::function<void(const std::string&)> handler) override {
    on_gtk([handler = std::move(handler)](WindowState& s, const auto& done) {
      s.set_page_lost_handler(handler);
      done->succeed();
    });
  }
  void set_certificate_refused_handler(
      std::function<void(const CertificateRefusal&)> handler) override {
    on_gtk([handler = std::move(handler)](WindowState& s, const auto& done) {
      s.set_certificate_refused_handler(handler);
      done->succeed();
    });
  }

 private:
  template <typename Work>
  bool on_gtk(Work work) {
    std::weak_ptr<WindowState> weak = _state;
    return _queue->run([work = std::move(work), weak](const std::shared_ptr<Outcome>& done) {
      auto state = weak.lock();
      if (!state || state->closed()) throw WindowError("the window has been destroyed");
      work(*state, done);
    });
  }

  std::shared_ptr<WindowState> _state;
  std::shared_ptr<MainThreadQueue> _queue;
};

class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(GtkShellOptions options) : _options(std::move(options)) {}

  std::optional<std::pair<int, int>> primary_screen_size() override {
    if (!init_gtk()) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return std::pair{area.width, area.height};
  }

  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override {
    require_gtk();
    if (_window && !_window->closed()) throw WindowError("the window already exists");
    auto state = std::make_shared<WindowState>(settings, bridge, _options);
    state->build(settings);
    _window = state;
    return std::make_shared<GtkShellWindow>(std::move(state));
  }

  void start(std::function<void()> on_loaded, bool debug) override {
    require_gtk();
    if (!_window) throw WindowError("no window to run: create_window comes first");
    _window->start(std::move(on_loaded), debug);
    if (_window->closed()) return;
    const auto signals = watch_termination_signals();
    gtk_main();
    for (const guint source : signals) g_source_remove(source);
  }

 private:
  bool init_gtk() {
    if (!_gtk_tried) {
      _gtk_tried = true;
      prepare_web_environment();
      _gtk_ready = gtk_init_check(nullptr, nullptr) != FALSE;
      _gtk_thread = std::this_thread::get_id();
    }
    return _gtk_ready;
  }

  void require_gtk() {
    if (!init_gtk()) {
      throw WindowError("cannot open the display for the window (is DISPLAY set and reachable?)");
    }
    if (std::this_thread::get_id() != _gtk_thread) {
      throw WindowError("the window shell is driven from the thread that started it");
    }
  }

  const GtkShellOptions _options;
  // While the loop runs, the session's end (SIGTERM from the session manager or the service
  // manager, SIGHUP of a closing terminal) and Ctrl+C ask the window to close like the desktop
  // does, so the owner ends the run cleanly.
  std::vector<guint> watch_termination_signals() {
    std::vector<guint> sources;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
      sources.push_back(g_unix_signal_add(signal, &GtkShell::on_termination_signal, this));
    }
    return sources;
  }
  static gboolean on_termination_signal(gpointer self) {
    return guarded<gboolean>("signal handler", G_SOURCE_CONTINUE, [self]() -> gboolean {
      auto& shell = *static_cast<GtkShell*>(self);
      if (shell._window && !shell._window->closed()) shell._window->request_close("a signal");
      return G_SOURCE_CONTINUE;
    });
  }

  bool _gtk_tried = false;
  bool _gtk_ready = false;
  std::thread::id _gtk_thread;
  std::shared_ptr<WindowState> _window;
};

}  // namespace
}  // namespace gtk

std::shared_ptr<WindowShell> make_gtk_shell() {
  GtkShellOptions options;
  options.print_dialog_chosen = [] { return print_dialog_chosen(print_dialog_setting_file()); };
  return make_gtk_shell_with(options);
}

std::shared_ptr<WindowShell> make_gtk_shell_with(const GtkShellOptions& options) {
  return std::make_shared<gtk::GtkShell>(options);
}

}  // namespace trovela
