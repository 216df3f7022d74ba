// Test support for the Win32 window: the shell and its message loop on a thread of their own
// (the test's thread then calls in as the controller's threads do), and a way to keep that
// window thread busy inside one message, as a stuck page or a blocking call would.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/win32/win32_shell.h"
#include "shell/window_shell.h"

namespace trovela::test {

class NoBridge : public Bridge {
 public:
  std::vector<std::string> operation_names() const override { return {}; }
  nlohmann::ordered_json call(const std::string&) override { return nullptr; }
};

inline NoBridge& no_bridge() {
  static auto* bridge = new NoBridge;  // outlives every detached thread
  return *bridge;
}

// The window's failure text, or "" when fn did not fail.
inline std::string window_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const WindowError& e) {
    return e.what();
  }
  return "";
}

inline RECT primary_monitor_area() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcMonitor;
}

inline RECT window_rect(HWND hwnd) {
  RECT rect{};
  GetWindowRect(hwnd, &rect);
  return rect;
}

inline std::string describe(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// The shell, its window and its loop on one thread; the window handle for everyone else.
class ShellOnThread {
 public:
  explicit ShellOnThread(WindowSettings settings, Win32ShellOptions options = {},
                         std::function<void()> on_loaded = {}) {
    std::promise<void> made;
    auto ready = made.get_future();
    _thread = std::thread([this, settings, options, on_loaded, &made] {
      bool published = false;
      try {
        _shell = make_win32_shell_with(options);
        _window = _shell->create_window(settings, no_bridge());
        _thread_id = GetCurrentThreadId();
        published = true;
        made.set_value();
        _shell->start(on_loaded, false);
      } catch (...) {
        if (!published) made.set_exception(std::current_exception());
      }
      {
        std::lock_guard lock(_mutex);
        _loop_ended = true;
      }
      _ended.notify_all();
    });
    try {
      ready.get();
    } catch (...) {
      _thread.join();
      throw;
    }
  }
  ~ShellOnThread() {
    if (_window) window_failure([this] { _window->destroy(); });
    if (wait_loop_ended(std::chrono::seconds(30))) {
      _thread.join();
    } else {
      ADD_FAILURE() << "the window's loop did not end";
      _thread.detach();
    }
  }
  ShellOnThread(const ShellOnThread&) = delete;
  ShellOnThread& operator=(const ShellOnThread&) = delete;

  Window& window() { return *_window; }
  WindowShell& shell() { return *_shell; }
  DWORD thread_id() const { return _thread_id; }

  // The window thread's one top-level window, or null once it is gone.
  HWND hwnd() const {
    HWND found = nullptr;
    EnumThreadWindows(
        _thread_id,
        [](HWND hwnd, LPARAM out) -> BOOL {
          *reinterpret_cast<HWND*>(out) = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
  }

  bool wait_loop_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _ended.wait_for(lock, timeout, [this] { return _loop_ended; });
  }

 private:
  std::shared_ptr<WindowShell> _shell;
  std::shared_ptr<Window> _window;
  DWORD _thread_id = 0;
  std::mutex _mutex;
  std::condition_variable _ended;
  bool _loop_ended = false;
  std::thread _thread;
};

// Keeps the window thread inside one message of ours until released. The window procedure is
// replaced for the rest of the window's life (it forwards everything else), so nothing is
// undone behind a message in flight. One busy window per test.
class BusyWindowThread {
 public:
  static constexpr UINT kBusyMessage = WM_APP + 50;

  explicit BusyWindowThread(HWND hwnd) {
    state().release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state().entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state().destroy_on_release = false;
    state().original = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&proc));
    PostMessageW(hwnd, kBusyMessage, 0, 0);
    _entered = WaitForSingleObject(state().entered, 30000) == WAIT_OBJECT_0;
  }
  ~BusyWindowThread() { release(); }
  BusyWindowThread(const BusyWindowThread&) = delete;
  BusyWindowThread& operator=(const BusyWindowThread&) = delete;

  bool entered() const { return _entered; }
  // destroy_window: the window thread destroys the window itself before it leaves the message,
  // as the user's close does.
  void release(bool destroy_window = false) {
    if (destroy_window) state().destroy_on_release = true;
    SetEvent(state().release);
  }

 private:
  struct State {
    std::atomic<WNDPROC> original{nullptr};
    HANDLE release = nullptr;
    HANDLE entered = nullptr;
    std::atomic<bool> destroy_on_release{false};
  };
  static State& state() {
    static auto* kept = new State;  // the replaced procedure may run after the test
    return *kept;
  }
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kBusyMessage) {
      SetEvent(state().entered);
      WaitForSingleObject(state().release, 30000);
      if (state().destroy_on_release.load()) DestroyWindow(hwnd);
      return 0;
    }
    return CallWindowProcW(state().original.load(), hwnd, message, wparam, lparam);
  }

  bool _entered = false;
};

}  // namespace trovela::test
