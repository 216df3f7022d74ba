// The Win32 window under Wine on an X display: the window the settings make, the primary
// monitor, full screen in and out, minimise and present, operations from many threads, the
// deadline of a busy window thread, destruction ending the loop and releasing waiters, the close
// request, and the operations that need a web view.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_windows.h"
#include "shell/win32/win32_window_harness.h"

namespace trovela::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDestroyed = "the window has been destroyed";

// A CA as the certificate step hands it on; the operations below fail before its text is read.
ServerCa stored_ca() {
  return {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "C:\\ca.crt"};
}

WindowSettings launcher_settings(const std::string& title = "Trovela") {
  WindowSettings settings;  // frameless, full screen, on top, not resizable
  settings.title = title;
  settings.url = "C:\\trovela\\ui\\splash.html";
  return settings;
}

// A normal-window rect that differs from the monitor's.
WindowSettings small_settings() {
  WindowSettings settings = launcher_settings();
  settings.x = 10;
  settings.y = 20;
  settings.width = 640;
  settings.height = 480;
  return settings;
}

LONG_PTR style_of(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_STYLE); }
LONG_PTR ex_style_of(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_EXSTYLE); }

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The window's rectangle once it is the expected one, or the last one seen after 10 s. Wine
// keeps the Win32 rectangle in step with the X window, and the window manager's answers to
// earlier requests (a full-screen state, a frame) may reach it a moment after the shell's last
// move; what must hold is that the window settles where the shell put it.
RECT settled_rect(HWND hwnd, const RECT& expected) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  RECT rect = window_rect(hwnd);
  while (!same(rect, expected) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    rect = window_rect(hwnd);
  }
  return rect;
}

#define EXPECT_RECT(hwnd, expected)                                \
  do {                                                             \
    const RECT expected_rect = (expected);                         \
    const RECT settled = settled_rect((hwnd), expected_rect);      \
    EXPECT_TRUE(same(settled, expected_rect))                      \
        << describe(settled) << " != " << describe(expected_rect); \
  } while (false)

TEST(Win32Window, IsAFramelessTopmostPopupCoveringThePrimaryMonitor) {
  ShellOnThread shell(launcher_settings("Trovela window test"));
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  const RECT monitor = primary_monitor_area();
  ASSERT_GT(monitor.right - monitor.left, 0);
  ASSERT_GT(monitor.bottom - monitor.top, 0);
  EXPECT_RECT(hwnd, monitor);
  EXPECT_NE(style_of(hwnd) & WS_POPUP, 0);
  EXPECT_EQ(style_of(hwnd) & (WS_CAPTION | WS_THICKFRAME), 0);
  EXPECT_NE(ex_style_of(hwnd) & WS_EX_TOPMOST, 0);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(win::narrow(title), "Trovela window test");
  EXPECT_TRUE(shell.window().is_fullscreen());
  // The size the controller creates the window at is the monitor's.
  const auto size = shell.shell().primary_screen_size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, monitor.right - monitor.left);
  EXPECT_EQ(size->second, monitor.bottom - monitor.top);
}

TEST(Win32Window, TakesTheSettingsThatApplyToAPlainWindow) {
  struct Case {
    const char* name;
    bool frameless, fullscreen, on_top, resizable;
  };
  const std::vector<Case> cases = {
      {"frameless, not full screen", true, false, true, false},
      {"framed, not on top", false, false, false, false},
      {"framed, resizable, full screen", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSettings settings = small_settings();
    settings.frameless = c.frameless;
    settings.fullscreen = c.fullscreen;
    settings.on_top = c.on_top;
    settings.resizable = c.resizable;
    ShellOnThread shell(settings);
    const HWND hwnd = shell.hwnd();
    ASSERT_NE(hwnd, nullptr);
    const RECT expected = c.fullscreen ? primary_monitor_area() : RECT{10, 20, 650, 500};
    EXPECT_RECT(hwnd, expected);
    EXPECT_EQ(shell.window().is_fullscreen(), c.fullscreen);
    const bool popup = c.frameless || c.fullscreen;
    EXPECT_EQ((style_of(hwnd) & WS_POPUP) != 0, popup);
    EXPECT_EQ((style_of(hwnd) & WS_CAPTION) == WS_CAPTION, !popup);
    EXPECT_EQ((style_of(hwnd) & WS_THICKFRAME) != 0, c.resizable && !c.fullscreen);
    EXPECT_EQ((ex_style_of(hwnd) & WS_EX_TOPMOST) != 0, c.on_top);
  }
}

TEST(Win32Window, FullScreenTogglesBetweenTheMonitorAndTheNormalPlace) {
  for (const bool frameless : {true, false}) {
    SCOPED_TRACE(frameless ? "frameless" : "framed");
    WindowSettings settings = small_settings();
    settings.frameless = frameless;
    ShellOnThread shell(settings);
    const HWND hwnd = shell.hwnd();
    ASSERT_NE(hwnd, nullptr);
    Window& window = shell.window();

    window.toggle_fullscreen();
    EXPECT_FALSE(window.is_fullscreen());
    EXPECT_RECT(hwnd, (RECT{10, 20, 650, 500}));
    // A framed window gets its caption back outside full screen.
    EXPECT_EQ((style_of(hwnd) & WS_CAPTION) == WS_CAPTION, !frameless);
    EXPECT_TRUE(IsWindowVisible(hwnd));

    window.toggle_fullscreen();
    EXPECT_TRUE(window.is_fullscreen());
    EXPECT_RECT(hwnd, primary_monitor_area());
    EXPECT_EQ(style_of(hwnd) & WS_CAPTION, 0);
    EXPECT_NE(ex_style_of(hwnd) & WS_EX_TOPMOST, 0) << "still on top after the style change";
  }
}

TEST(Win32Window, MinimisesAndIsPresentedBackFullScreen) {
  ShellOnThread shell(small_settings());
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  Window& window = shell.window();

  window.minimize();
  EXPECT_TRUE(IsIconic(hwnd));
  window.present();
  EXPECT_FALSE(IsIconic(hwnd));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(window.is_fullscreen());
  EXPECT_RECT(hwnd, primary_monitor_area());

  // Left full screen while minimised, then presented: full screen again, on the monitor.
  window.minimize();
  window.toggle_fullscreen();
  EXPECT_FALSE(window.is_fullscreen());
  EXPECT_TRUE(IsIconic(hwnd));
  window.present();
  EXPECT_FALSE(IsIconic(hwnd));
  EXPECT_TRUE(window.is_fullscreen());
  EXPECT_RECT(hwnd, primary_monitor_area());
}

TEST(Win32Window, AcceptsOperationsFromManyThreadsAtOnce) {
  ShellOnThread shell(launcher_settings());
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  Window& window = shell.window();
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string why = window_failure([&] {
          switch ((t + i) % 4) {
            case 0:
              window.is_fullscreen();
              break;
            case 1:
              window.toggle_fullscreen();
              break;
            case 2:
              window.present();
              break;
            default:
              window.last_load_failed();
              break;
          }
        });
        if (!why.empty()) {
          ADD_FAILURE() << why;
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Whatever order the toggles took, present brings the window back whole.
  window.present();
  EXPECT_TRUE(window.is_fullscreen());
  EXPECT_RECT(hwnd, primary_monitor_area());
  EXPECT_NE(style_of(hwnd) & WS_POPUP, 0);
}

TEST(Win32Window, OperationsThatNeedAWebViewFailAndSaySo) {
  ShellOnThread shell(launcher_settings());
  Window& window = shell.window();
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"load a local page", [&] { window.load_url("C:\\trovela\\ui\\setup.html"); }},
      {"load the server", [&] { window.load_url("https://192.168.77.20"); }},
      {"evaluate in the page", [&] { window.evaluate_js("1", ScriptWorld::page); }},
      {"evaluate for the bar", [&] { window.evaluate_js("1", ScriptWorld::launcher); }},
      {"trust a server", [&] { window.trust_server("192.168.77.20", stored_ca()); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(window_failure(operation),
              "this build of Trovela has no web view (WebView2): it cannot show or script a page");
  }
  // What needs no page still answers, and the window is unharmed.
  EXPECT_FALSE(window.last_load_failed());
  EXPECT_EQ(window_failure([&] { window.set_reload_handler([] {}); }), "");
  EXPECT_TRUE(window.is_fullscreen());
}

TEST(Win32Window, DestroyEndsTheLoopAndEveryLaterOperationFailsAtOnce) {
  ShellOnThread shell(launcher_settings());
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  Window& window = shell.window();
  window.destroy();
  EXPECT_TRUE(shell.wait_loop_ended(30s)) << "start() did not return after destroy";
  EXPECT_FALSE(IsWindow(hwnd));
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"is_fullscreen", [&] { window.is_fullscreen(); }},
      {"toggle_fullscreen", [&] { window.toggle_fullscreen(); }},
      {"load_url", [&] { window.load_url("https://192.168.77.20"); }},
      {"evaluate_js", [&] { window.evaluate_js("1"); }},
      {"minimize", [&] { window.minimize(); }},
      {"present", [&] { window.present(); }},
      {"destroy", [&] { window.destroy(); }},
      {"trust_server", [&] { window.trust_server("192.168.77.20", stored_ca()); }},
      {"last_load_failed", [&] { window.last_load_failed(); }},
      {"set_reload_handler", [&] { window.set_reload_handler([] {}); }},
      {"set_close_handler", [&] { window.set_close_handler([] {}); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(window_failure(operation), kDestroyed);
  }
}

TEST(Win32Window, DestructionReleasesCallersWaitingOnABusyWindowThread) {
  Win32ShellOptions options;
  options.operation_deadline = 60s;  // far beyond the test: only the destruction can free them
  ShellOnThread shell(launcher_settings(), options);
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  BusyWindowThread busy(hwnd);
  ASSERT_TRUE(busy.entered());
  constexpr int kWaiters = 4;
  std::atomic<int> calling{0};
  std::vector<std::future<std::string>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      ++calling;
      return window_failure([&] { shell.window().toggle_fullscreen(); });
    }));
  }
  while (calling.load() < kWaiters) std::this_thread::yield();
  // The window thread destroys the window before it reads the queue's wake-up.
  busy.release(/*destroy_window=*/true);
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), kDestroyed);
  EXPECT_TRUE(shell.wait_loop_ended(30s));
}

TEST(Win32Window, ABusyWindowThreadFailsTheCallerAtTheDeadlineAndDropsItsWork) {
  Win32ShellOptions options;
  options.operation_deadline = 300ms;
  ShellOnThread shell(launcher_settings(), options);
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  Window& window = shell.window();
  {
    BusyWindowThread busy(hwnd);
    ASSERT_TRUE(busy.entered());
    EXPECT_EQ(window_failure([&] { window.toggle_fullscreen(); }),
              "the window did not answer within 0.3 s (its thread is busy or blocked)");
    busy.release();
  }
  // The abandoned toggle never runs late: the window is still full screen, and answers again.
  EXPECT_TRUE(window.is_fullscreen());
  EXPECT_RECT(hwnd, primary_monitor_area());
  window.minimize();
  EXPECT_TRUE(IsIconic(hwnd));
}

TEST(Win32Window, ACloseRequestGoesToTheOwnersHandlerOffTheWindowThread) {
  ShellOnThread shell(launcher_settings());
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  std::promise<DWORD> handled;
  std::atomic<int> calls{0};
  shell.window().set_close_handler([&] {
    if (calls.fetch_add(1) == 0) handled.set_value(GetCurrentThreadId());
  });
  PostMessageW(hwnd, WM_CLOSE, 0, 0);  // the desktop's close, Alt+F4
  auto future = handled.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_NE(future.get(), shell.thread_id());
  // The owner decides: the window stays until it is destroyed.
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(shell.window().is_fullscreen());
  EXPECT_EQ(calls.load(), 1);
}

TEST(Win32Window, WithoutACloseHandlerACloseRequestEndsTheWindow) {
  ShellOnThread shell(launcher_settings());
  const HWND hwnd = shell.hwnd();
  ASSERT_NE(hwnd, nullptr);
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(shell.wait_loop_ended(30s));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(window_failure([&] { shell.window().is_fullscreen(); }), kDestroyed);
}

TEST(Win32Window, TheStartUpCallableRunsOnceOnAThreadOfItsOwn) {
  std::atomic<int> calls{0};
  std::promise<DWORD> ran;
  ShellOnThread shell(launcher_settings(), {}, [&] {
    if (calls.fetch_add(1) == 0) ran.set_value(GetCurrentThreadId());
  });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_NE(future.get(), shell.thread_id());
  // More turns of the loop do not fire it again.
  shell.window().toggle_fullscreen();
  shell.window().toggle_fullscreen();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Win32Window, TheShellIsDrivenFromTheThreadThatCreatedTheWindow) {
  ShellOnThread shell(launcher_settings());
  EXPECT_EQ(window_failure([&] { shell.shell().create_window(launcher_settings(), no_bridge()); }),
            "the window shell is driven from the thread that started it");
  EXPECT_EQ(window_failure([&] { shell.shell().start([] {}, false); }),
            "the window shell is driven from the thread that started it");
  EXPECT_TRUE(shell.window().is_fullscreen());
}

}  // namespace
}  // namespace trovela::test
