// The Win32 window shell: the window's state and window procedure, the operations the
// controller queues to it, and the message loop.
#include "shell/win32/win32_shell.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/detached_thread.h"
#include "platform/log.h"
#include "platform/text_windows.h"
#include "shell/operation_queue.h"
#include "shell/win32/window_style.h"

namespace trovela {
namespace win32 {
namespace {

constexpr UINT kWakeMessage = WM_APP + 1;          // the queue has work
constexpr UINT kCloseRequestMessage = WM_APP + 2;  // a console control event asks to close
constexpr wchar_t kWindowClass[] = L"TrovelaWindow";
constexpr const char* kDestroyed = "the window has been destroyed";
constexpr const char* kNoWebView =
    "this build of Trovela has no web view (WebView2): it cannot show or script a page";
constexpr COLORREF kDefaultBackground = RGB(0xf8, 0xfa, 0xfc);

// The window that a console control event (Ctrl+C, Ctrl+Break, the console closing) asks to
// close; set while the loop runs. The handler runs on a thread the system starts.
std::atomic<HWND> console_close_target{nullptr};

BOOL WINAPI on_console_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  const HWND target = console_close_target.load();
  if (target == nullptr) return FALSE;
  PostMessageW(target, kCloseRequestMessage, 0, 0);
  return TRUE;
}

// The primary monitor's whole area in screen coordinates, and the offset of its work area (the
// coordinates of a window placement are relative to the work area).
struct PrimaryMonitor {
  RECT area{};
  POINT work_offset{};
};

std::optional<PrimaryMonitor> primary_monitor() {
  const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
  PrimaryMonitor primary;
  primary.area = info.rcMonitor;
  primary.work_offset =
      POINT{info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top};
  return primary;
}

bool register_window_class(WNDPROC window_proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.lpszClassName = kWindowClass;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

// Everything the window owns. Its Win32 members are touched only on the window thread, by the
// window procedure and by work that arrives through the queue; other threads hold the queue
// and, at most, a weak reference to this object.
class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  WindowState(const WindowSettings& settings, const Win32ShellOptions& options, Bridge& bridge)
      : _settings(settings), _options(options), _bridge(bridge) {
    _normal =
        RECT{settings.x, settings.y, settings.x + settings.width, settings.y + settings.height};
  }
  ~WindowState() {
    if (_brush != nullptr) DeleteObject(_brush);
  }
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  void build();
  void start(std::function<void()> on_loaded, bool debug);

  const std::shared_ptr<OperationQueue>& queue() const { return _queue; }
  bool closed() const { return _queue == nullptr || _queue->closed(); }
  bool has_web_view() const { return static_cast<bool>(_options.web_content); }
  // The web view; window thread only, once the loop has started.
  WebContent& content() {
    if (!_content) throw WindowError("the window has no web view yet");
    return *_content;
  }

  // Operations, on the window thread (through OperationQueue::run).
  HWND hwnd() const {
    if (_hwnd == nullptr) throw WindowError(kDestroyed);
    return _hwnd;
  }
  // The window, or null once destroyed; window thread only.
  HWND native() const { return _hwnd; }
  bool is_fullscreen() const { return _fullscreen; }
  void toggle_fullscreen() { _fullscreen ? leave_fullscreen() : enter_fullscreen(); }
  void minimize() { ShowWindow(hwnd(), SW_MINIMIZE); }
  void present();
  void set_close_handler(std::function<void()> handler) { _close_handler = std::move(handler); }
  // Kept until the web view exists (the owner sets it before the loop starts), then handed on.
  void set_reload_handler(std::function<void()> handler) {
    _reload_handler = std::move(handler);
    if (_content) _content->set_reload_handler(_reload_handler);
  }
  // The user, the desktop or the console asks the window to close: the owner's handler decides.
  void request_close(const char* by);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void enter_fullscreen();
  void leave_fullscreen();
  // Applies the styles of the given state and moves the window to rect (screen coordinates).
  void place(bool fullscreen, const RECT& rect);
  void release();

  const WindowSettings _settings;
  const Win32ShellOptions _options;
  Bridge& _bridge;
  std::shared_ptr<OperationQueue> _queue;
  std::shared_ptr<WebContent> _content;  // window thread only

  // Window thread only.
  HWND _hwnd = nullptr;
  // The window procedure reaches this object through the window, so the window keeps it alive
  // until its last message (WM_NCDESTROY), whoever else lets go of it first.
  std::shared_ptr<WindowState> _kept_alive;
  HBRUSH _brush = nullptr;
  RECT _normal{};  // where the window goes when it leaves full screen
  bool _fullscreen = false;
  std::function<void()> _close_handler;
  std::function<void()> _reload_handler;
};

// The window first, then the queue that wakes it; the window is shown last, already in its
// place, so it never flashes at another size.
void WindowState::build() {
  if (!register_window_class(&WindowState::window_proc)) {
    throw WindowError("cannot register the window class: " + win::error_text(GetLastError()));
  }
  auto colour = parse_background_colour(_settings.background_color);
  if (!colour) {
    log_error("[App] unknown background colour " + _settings.background_color);
    colour = kDefaultBackground;
  }
  _brush = CreateSolidBrush(*colour);
  _fullscreen = _settings.fullscreen;
  RECT rect = _normal;
  if (_fullscreen) {
    if (const auto monitor = primary_monitor()) rect = monitor->area;
  }
  const WindowStyles styles = window_styles(_settings, _fullscreen);
  // CreateWindowExW can fail without an error code of its own; none left over from before.
  SetLastError(ERROR_SUCCESS);
  const HWND hwnd =
      CreateWindowExW(styles.ex_style, kWindowClass, win::widen(_settings.title).c_str(),
                      styles.style, rect.left, rect.top, rect.right - rect.left,
                      rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd == nullptr) {
    const DWORD code = GetLastError();
    throw WindowError("cannot create the window: " + (code == ERROR_SUCCESS
                                                          ? std::string("the system gave no reason")
                                                          : win::error_text(code)));
  }
  _kept_alive = shared_from_this();
  _queue = std::make_shared<OperationQueue>(
      _options.operation_deadline, [hwnd] { return PostMessageW(hwnd, kWakeMessage, 0, 0) != 0; });
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
}

void WindowState::start(std::function<void()> on_loaded, bool debug) {
  if (_options.web_content) {
    _content = _options.web_content(WebContentContext{_hwnd, _settings, _bridge, _queue, debug});
    if (_reload_handler) _content->set_reload_handler(_reload_handler);
    // Held here as well: a web view that gives up at once destroys the window, which lets go
    // of _content while its start is still running.
    const std::shared_ptr<WebContent> content = _content;
    content->start(std::move(on_loaded));
    return;
  }
  // No page loads without a web view: the window standing on the running loop is the first
  // page's moment. Queued, so that it fires once the loop turns.
  if (!on_loaded) return;
  _queue->post([on_loaded = std::move(on_loaded)] {
    start_detached("[App] Window start-up failed", on_loaded);
  });
}

void WindowState::present() {
  const HWND window = hwnd();
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  enter_fullscreen();
  // Windows may refuse the foreground to a process the user is not using; the window is then
  // flashed on the taskbar instead, which is all a program can ask for.
  SetForegroundWindow(window);
  if (_content) _content->focus();
}

void WindowState::enter_fullscreen() {
  const HWND window = hwnd();
  const auto monitor = primary_monitor();
  if (!monitor) throw WindowError("cannot read the primary monitor's size");
  if (!_fullscreen && !IsIconic(window)) GetWindowRect(window, &_normal);
  _fullscreen = true;
  place(true, monitor->area);
}

void WindowState::leave_fullscreen() {
  hwnd();
  _fullscreen = false;
  place(false, _normal);
}

void WindowState::place(bool fullscreen, const RECT& rect) {
  const HWND window = hwnd();
  const WindowStyles styles = window_styles(_settings, fullscreen);
  // The state bits stay as they are; the rest of the style is the settings' own.
  const auto kept = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) &
                    (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
  SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(styles.style | kept));
  const HWND order = _settings.on_top ? HWND_TOPMOST : HWND_NOTOPMOST;
  if (IsIconic(window)) {
    // A minimised window keeps the place it is restored to in its placement, in work-area
    // coordinates; the style change still needs the frame recalculated.
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    POINT offset{};
    if (const auto monitor = primary_monitor()) offset = monitor->work_offset;
    placement.rcNormalPosition = RECT{rect.left - offset.x, rect.top - offset.y,
                                      rect.right - offset.x, rect.bottom - offset.y};
    SetWindowPlacement(window, &placement);
    SetWindowPos(window, order, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return;
  }
  SetWindowPos(window, order, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void WindowState::request_close(const char* by) {
  if (_hwnd == nullptr) return;
  log_line(std::string("[App] Close requested by ") + by);
  if (_close_handler) {
    start_detached("[App] close handler failed", _close_handler);
  } else {
    DestroyWindow(_hwnd);
  }
}

// Ends the window's life on the window thread: no queued work runs after this, every waiting
// caller is released with an error, and the message loop ends.
void WindowState::release() {
  if (_content) std::exchange(_content, nullptr)->close();
  if (_queue) _queue->close();
  if (console_close_target.load() == _hwnd) console_close_target.store(nullptr);
  _hwnd = nullptr;
  PostQuitMessage(0);
}

LRESULT CALLBACK WindowState::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<WindowState*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->_hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // The window's last message: this object may go once it has been handled.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    const std::shared_ptr<WindowState> last = std::move(self->_kept_alive);
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  // No exception crosses into the system's code.
  try {
    return self->handle(hwnd, message, wparam, lparam);
  } catch (const std::exception& e) {
    log_error(std::string("[App] window message failed: ") + e.what());
  } catch (...) {
    log_error("[App] window message failed");
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT WindowState::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kWakeMessage:
      if (_queue) _queue->drain();
      return 0;
    case kCloseRequestMessage:
      request_close("the console");
      return 0;
    case WM_CLOSE:  // the desktop's close, Alt+F4
      request_close("the desktop");
      return 0;
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(window, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, _brush);
      return 1;
    }
    case WM_SIZE:
      if (_content) _content->fit();
      break;
    case WM_DPICHANGED:
      // Another scale: a full-screen window keeps covering the monitor, another one takes the
      // place the system suggests for the new scale.
      if (_fullscreen && !IsIconic(window)) {
        enter_fullscreen();
      } else if (const auto* suggested = reinterpret_cast<const RECT*>(lparam)) {
        SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    case WM_DISPLAYCHANGE:
      // Another resolution or monitor layout: a full-screen window covers the new one.
      if (_fullscreen && !IsIconic(window)) enter_fullscreen();
      break;
    case WM_DESTROY:
      release();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

namespace {

// The controller's handle. Every operation goes through the queue and waits for its outcome.
class Win32ShellWindow final : public Window {
 public:
  explicit Win32ShellWindow(std::shared_ptr<WindowState> state)
      : _state(std::move(state)), _queue(_state->queue()) {}

  bool is_fullscreen() override {
    return on_window([](WindowState& s, const auto& done) { done->succeed(s.is_fullscreen()); });
  }
  void toggle_fullscreen() override {
    on_window([](WindowState& s, const auto& done) {
      s.toggle_fullscreen();
      done->succeed();
    });
  }
  void load_url(const std::string& url) override {
    if (!_state->has_web_view()) no_web_view();
    on_window([url](WindowState& s, const auto& done) { s.content().load(url, done); });
  }
  void evaluate_js(const std::string& script, ScriptWorld world) override {
    if (!_state->has_web_view()) no_web_view();
    on_window([script, world](WindowState& s, const auto& done) {
      s.content().evaluate(script, world, done);
    });
  }
  void minimize() override {
    on_window([](WindowState& s, const auto& done) {
      s.minimize();
      done->succeed();
    });
  }
  void present() override {
    on_window([](WindowState& s, const auto& done) {
      s.present();
      done->succeed();
    });
  }
  void destroy() override {
    on_window([](WindowState& s, const auto& done) {
      const HWND window = s.hwnd();
      // Completed first: destroying closes the queue, which fails whatever is still open.
      done->succeed();
      DestroyWindow(window);
    });
  }
  void trust_server(const std::string& host, const ServerCa& ca) override {
    if (!_state->has_web_view()) no_web_view();
    on_window([host, ca](WindowState& s, const auto& done) {
      s.content().trust_server(host, ca);
      done->succeed();
    });
  }
  // Without a web view no page has loaded, so none has failed.
  bool last_load_failed() override {
    if (_queue->closed()) throw WindowError(kDestroyed);
    if (!_state->has_web_view()) return false;
    return on_window(
        [](WindowState& s, const auto& done) { done->succeed(s.content().last_load_failed()); });
  }
  // Without a web view there is no page process to die, so the handler is kept and never runs.
  void set_reload_handler(std::function<void()> handler) override {
    if (_queue->closed()) throw WindowError(kDestroyed);
    if (!_state->has_web_view()) return;
    on_window([handler = std::move(handler)](WindowState& s, const auto& done) {
      s.set_reload_handler(handler);
      done->succeed();
    });
  }
  // Nor a page to give up.
  void set_page_lost_handler(std::function<void(const std::string&)> /*handler*/) override {
    if (_queue->closed()) throw WindowError(kDestroyed);
  }
  void set_close_handler(std::function<void()> handler) override {
    on_window([handler = std::move(handler)](WindowState& s, const auto& done) {
      s.set_close_handler(handler);
      done->succeed();
    });
  }

 private:
  template <typename Work>
  bool on_window(Work work) {
    std::weak_ptr<WindowState> weak = _state;
    return _queue->run([work = std::move(work), weak](const std::shared_ptr<Outcome>& done) {
      auto state = weak.lock();
      if (!state || state->closed()) throw WindowError(kDestroyed);
      work(*state, done);
    });
  }

  // Fails at once: a destroyed window says so first, as every operation does after destroy.
  [[noreturn]] void no_web_view() {
    if (_queue->closed()) throw WindowError(kDestroyed);
    throw WindowError(kNoWebView);
  }

  std::shared_ptr<WindowState> _state;
  std::shared_ptr<OperationQueue> _queue;
};

class Win32Shell final : public WindowShell {
 public:
  explicit Win32Shell(const Win32ShellOptions& options) : _options(options) {}

  // The primary screen in pixels, as the system reports it to this process (physical pixels
  // once the entry has made the process DPI aware).
  std::optional<std::pair<int, int>> primary_screen_size() override {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::pair{width, height};
  }

  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override {
    require_window_thread();
    if (_window && !_window->closed()) throw WindowError("the window already exists");
    auto state = std::make_shared<WindowState>(settings, _options, bridge);
    state->build();
    _window = state;
    return std::make_shared<Win32ShellWindow>(std::move(state));
  }

  void start(std::function<void()> on_loaded, bool debug) override {
    require_window_thread();
    if (!_window) throw WindowError("no window to run: create_window comes first");
    if (_window->closed()) return;
    _window->start(std::move(on_loaded), debug);
    console_close_target.store(_window->native());
    SetConsoleCtrlHandler(&on_console_control, TRUE);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    SetConsoleCtrlHandler(&on_console_control, FALSE);
    console_close_target.store(nullptr);
  }

 private:
  // The loop runs on the thread that created the window: Win32 delivers a window's messages to
  // the thread that created it and no other.
  void require_window_thread() {
    if (!_window_thread) _window_thread = std::this_thread::get_id();
    if (std::this_thread::get_id() != *_window_thread) {
      throw WindowError("the window shell is driven from the thread that started it");
    }
  }
  const Win32ShellOptions _options;
  std::optional<std::thread::id> _window_thread;
  std::shared_ptr<WindowState> _window;
};

}  // namespace
}  // namespace win32

std::shared_ptr<WindowShell> make_win32_shell() {
  return make_win32_shell_with(Win32ShellOptions{});
}

std::shared_ptr<WindowShell> make_win32_shell_with(const Win32ShellOptions& options) {
  return std::make_shared<win32::Win32Shell>(options);
}

std::string no_web_view_notice() {
  return "This build of Trovela has no web view (WebView2), so it cannot show the application. "
         "Install a build made with the WebView2 SDK.";
}

}  // namespace trovela
