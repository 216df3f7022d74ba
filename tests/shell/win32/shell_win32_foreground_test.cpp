// The process's topmost windows making way for another process's prompt, as the certificate
// thread asks while certutil shows the Root store's confirmation: the visible topmost windows,
// owned by a window thread of their own, stop being topmost without the calling thread waiting
// for that thread, and are topmost again afterwards; a hidden or plain window is left alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "platform/foreground.h"
#include "support/wait_for.h"

namespace trovela::test {
namespace {
using namespace std::chrono_literals;

bool is_topmost(HWND window) {
  return (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

HWND make_window(DWORD extra_style, bool visible) {
  HWND window = CreateWindowExW(extra_style, L"STATIC", L"Trovela foreground test", WS_POPUP, 0, 0,
                                200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window != nullptr && visible) ShowWindow(window, SW_SHOWNOACTIVATE);
  return window;
}

// Three windows on a thread of their own, whose message loop runs until the test posts WM_QUIT.
struct WindowThread {
  HWND topmost = nullptr, hidden_topmost = nullptr, plain = nullptr;
  DWORD thread_id = 0;
  std::thread thread;

  WindowThread() {
    std::promise<void> made;
    thread = std::thread([this, &made] {
      topmost = make_window(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, true);
      hidden_topmost = make_window(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, false);
      plain = make_window(WS_EX_TOOLWINDOW, true);
      thread_id = GetCurrentThreadId();
      made.set_value();
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      for (HWND window : {topmost, hidden_topmost, plain}) DestroyWindow(window);
    });
    made.get_future().wait();
  }
  ~WindowThread() {
    PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    thread.join();
  }
};

TEST(Win32Foreground, TopmostWindowsMakeWayForAPromptAndComeBack) {
  WindowThread windows;
  ASSERT_NE(windows.topmost, nullptr);
  ASSERT_TRUE(is_topmost(windows.topmost));

  const WindowsSetAside set_aside = set_windows_aside_for(GetCurrentProcessId());
  EXPECT_EQ(set_aside.topmost,
            std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(windows.topmost)});
  EXPECT_TRUE(wait_for([&] { return !is_topmost(windows.topmost); }, 10s))
      << "the topmost window stayed on top";
  EXPECT_TRUE(is_topmost(windows.hidden_topmost)) << "a hidden window was touched";
  EXPECT_FALSE(is_topmost(windows.plain));

  take_windows_back(set_aside);
  EXPECT_TRUE(wait_for([&] { return is_topmost(windows.topmost); }, 10s))
      << "the window did not come back on top";
  EXPECT_FALSE(is_topmost(windows.plain));

  // A window gone in the meantime is skipped.
  take_windows_back(WindowsSetAside{{reinterpret_cast<std::uintptr_t>(HWND{nullptr}) + 0x10}});
}

}  // namespace
}  // namespace trovela::test
