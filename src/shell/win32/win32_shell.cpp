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
#include "shell/win32/window_queue.h"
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
  WindowState(const WindowSettings& settings, const Win32ShellOptions& options)
      : settings_(settings), options_(options) {
    normal_ =
        RECT{settings.x, settings.y, settings.x + settings.width, settings.y + settings.height};
  }
  ~WindowState() {
    if (brush_ != nullptr) DeleteObject(brush_);
  }
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  void build();
  void start(std::function<void()> on_loaded);

  const std::shared_ptr<WindowQueue>& queue() const { return queue_; }
  bool closed() const { return queue_ == nullptr || queue_->closed(); }

  // Operations, on the window thread (through WindowQueue::run).
  HWND hwnd() const {
    if (hwnd_ == nullptr) throw WindowError(kDestroyed);
    return hwnd_;
  }
  // The window, or null once destroyed; window thread only.
  HWND native() const { return hwnd_; }
  bool is_fullscreen() const { return fullscreen_; }
  void toggle_fullscreen() { fullscreen_ ? leave_fullscreen() : enter_fullscreen(); }
  void minimize() { ShowWindow(hwnd(), SW_MINIMIZE); }
  void present();
  void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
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

  const WindowSettings settings_;
  const Win32ShellOptions options_;
  std::shared_ptr<WindowQueue> queue_;

  // Window thread only.
  HWND hwnd_ = nullptr;
  // The window procedure reaches this object through the window, so the window keeps it alive
  // until its last message (WM_NCDESTROY), whoever else lets go of it first.
  std::shared_ptr<WindowState> kept_alive_;
  HBRUSH brush_ = nullptr;
  RECT normal_{};  // where the window goes when it leaves full screen
  bool fullscreen_ = false;
  std::function<void()> close_handler_;
};

// The window first, then the queue that wakes it; the window is shown last, already in its
// place, so it never flashes at another size.
void WindowState::build() {
  if (!register_window_class(&WindowState::window_proc)) {
    throw WindowError("cannot register the window class: " + win::error_text(GetLastError()));
  }
  auto colour = parse_background_colour(settings_.background_color);
  if (!colour) {
    log_error("[App] unknown background colour " + settings_.background_color);
    colour = kDefaultBackground;
  }
  brush_ = CreateSolidBrush(*colour);
  fullscreen_ = settings_.fullscreen;
  RECT rect = normal_;
  if (fullscreen_) {
    if (const auto monitor = primary_monitor()) rect = monitor->area;
  }
  const WindowStyles styles = window_styles(settings_, fullscreen_);
  const HWND hwnd =
      CreateWindowExW(styles.ex_style, kWindowClass, win::widen(settings_.title).c_str(),
                      styles.style, rect.left, rect.top, rect.right - rect.left,
                      rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd == nullptr) {
    throw WindowError("cannot create the window: " + win::error_text(GetLastError()));
  }
  kept_alive_ = shared_from_this();
  queue_ = std::make_shared<WindowQueue>(
      options_.operation_deadline, [hwnd] { return PostMessageW(hwnd, kWakeMessage, 0, 0) != 0; });
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
}

void WindowState::start(std::function<void()> on_loaded) {
  // No page loads in this build: the window standing on the running loop is the first page's
  // moment. Queued, so that it fires once the loop turns.
  if (!on_loaded) return;
  queue_->post([on_loaded = std::move(on_loaded)] {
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
}

void WindowState::enter_fullscreen() {
  const HWND window = hwnd();
  const auto monitor = primary_monitor();
  if (!monitor) throw WindowError("cannot read the primary monitor's size");
  if (!fullscreen_ && !IsIconic(window)) GetWindowRect(window, &normal_);
  fullscreen_ = true;
  place(true, monitor->area);
}

void WindowState::leave_fullscreen() {
  hwnd();
  fullscreen_ = false;
  place(false, normal_);
}

void WindowState::place(bool fullscreen, const RECT& rect) {
  const HWND window = hwnd();
  const WindowStyles styles = window_styles(settings_, fullscreen);
  // The state bits stay as they are; the rest of the style is the settings' own.
  const auto kept = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) &
                    (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
  SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(styles.style | kept));
  const HWND order = settings_.on_top ? HWND_TOPMOST : HWND_NOTOPMOST;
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
  if (hwnd_ == nullptr) return;
  log_line(std::string("[App] Close requested by ") + by);
  if (close_handler_) {
    start_detached("[App] close handler failed", close_handler_);
  } else {
    DestroyWindow(hwnd_);
  }
}

// Ends the window's life on the window thread: no queued work runs after this, every waiting
// caller is released with an error, and the message loop ends.
void WindowState::release() {
  if (queue_) queue_->close();
  if (console_close_target.load() == hwnd_) console_close_target.store(nullptr);
  hwnd_ = nullptr;
  PostQuitMessage(0);
}

LRESULT CALLBACK WindowState::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<WindowState*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // The window's last message: this object may go once it has been handled.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    const std::shared_ptr<WindowState> last = std::move(self->kept_alive_);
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
      if (queue_) queue_->drain();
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
      FillRect(reinterpret_cast<HDC>(wparam), &client, brush_);
      return 1;
    }
    case WM_DISPLAYCHANGE:
      // Another resolution or monitor layout: a full-screen window covers the new one.
      if (fullscreen_ && !IsIconic(window)) enter_fullscreen();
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
      : state_(std::move(state)), queue_(state_->queue()) {}

  bool is_fullscreen() override {
    return on_window([](WindowState& s, const auto& done) { done->succeed(s.is_fullscreen()); });
  }
  void toggle_fullscreen() override {
    on_window([](WindowState& s, const auto& done) {
      s.toggle_fullscreen();
      done->succeed();
    });
  }
  void load_url(const std::string& /*url*/) override { no_web_view(); }
  void evaluate_js(const std::string& /*script*/, ScriptWorld /*world*/) override { no_web_view(); }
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
  void trust_server(const std::string& /*host*/,
                    const std::filesystem::path& /*ca_file*/) override {
    no_web_view();
  }
  // No page has loaded, so none has failed.
  bool last_load_failed() override {
    if (queue_->closed()) throw WindowError(kDestroyed);
    return false;
  }
  // Without a web view there is no page process to die, so the handler is kept and never runs.
  void set_reload_handler(std::function<void()> /*handler*/) override {
    if (queue_->closed()) throw WindowError(kDestroyed);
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
    std::weak_ptr<WindowState> weak = state_;
    return queue_->run([work = std::move(work), weak](const std::shared_ptr<Outcome>& done) {
      auto state = weak.lock();
      if (!state || state->closed()) throw WindowError(kDestroyed);
      work(*state, done);
    });
  }

  // Fails at once: a destroyed window says so first, as every operation does after destroy.
  [[noreturn]] void no_web_view() {
    if (queue_->closed()) throw WindowError(kDestroyed);
    throw WindowError(kNoWebView);
  }

  std::shared_ptr<WindowState> state_;
  std::shared_ptr<WindowQueue> queue_;
};

class Win32Shell final : public WindowShell {
 public:
  explicit Win32Shell(const Win32ShellOptions& options) : options_(options) {}

  // The primary screen in pixels, as the system reports it to this process (physical pixels
  // once the entry has made the process DPI aware).
  std::optional<std::pair<int, int>> primary_screen_size() override {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::pair{width, height};
  }

  std::shared_ptr<Window> create_window(const WindowSettings& settings,
                                        Bridge& /*bridge*/) override {
    require_window_thread();
    if (window_ && !window_->closed()) throw WindowError("the window already exists");
    auto state = std::make_shared<WindowState>(settings, options_);
    state->build();
    window_ = state;
    return std::make_shared<Win32ShellWindow>(std::move(state));
  }

  void start(std::function<void()> on_loaded, bool /*debug*/) override {
    require_window_thread();
    if (!window_) throw WindowError("no window to run: create_window comes first");
    if (window_->closed()) return;
    window_->start(std::move(on_loaded));
    console_close_target.store(window_->native());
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
    if (!window_thread_) window_thread_ = std::this_thread::get_id();
    if (std::this_thread::get_id() != *window_thread_) {
      throw WindowError("the window shell is driven from the thread that started it");
    }
  }
  const Win32ShellOptions options_;
  std::optional<std::thread::id> window_thread_;
  std::shared_ptr<WindowState> window_;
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
