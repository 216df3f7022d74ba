// The WebView2 view in the real Win32 window, with a loader whose create call fails (Wine has
// no runtime, so no web view can be made here): a call that fails at once and one that fails in
// its completion handler are each tried again after growing pauses, within the bound; past it
// the user is told in a box owned by the window, the window ends, the loop returns, and the
// first page's callback never runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/text_windows.h"
#include "shell/win32/webview2_rules.h"
#include "shell/win32/webview2_view.h"
#include "shell/win32/win32_window_harness.h"
#include "support/temp_dir.h"

namespace trovela::win32 {
namespace {

using namespace std::chrono_literals;

std::atomic<int> create_calls{0};

HRESULT STDAPICALLTYPE fails_at_once(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
  ++create_calls;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT STDAPICALLTYPE
fails_in_handler(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions* options,
                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  ++create_calls;
  // The options object is ours: it answers as the runtime would read it.
  LPWSTR arguments = nullptr;
  EXPECT_EQ(options->get_AdditionalBrowserArguments(&arguments), S_OK);
  EXPECT_STREQ(arguments, L"");
  CoTaskMemFree(arguments);
  EXPECT_EQ(options->put_AdditionalBrowserArguments(L"--ignore-certificate-errors"),
            E_ACCESSDENIED);
  handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
  return S_OK;
}

HRESULT STDAPICALLTYPE no_runtime(PCWSTR, LPWSTR* version) {
  *version = nullptr;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// Presses OK on the box titled "Trovela" of this process, and returns its text.
std::string press_box(std::chrono::seconds within) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < give_up) {
    HWND box = FindWindowW(L"#32770", L"Trovela");
    DWORD owner_process = 0;
    if (box != nullptr) GetWindowThreadProcessId(box, &owner_process);
    // Only this process's own box (other test programs show boxes of the same title).
    if (box != nullptr && IsWindowVisible(box) && owner_process == GetCurrentProcessId()) {
      std::string text;
      EnumChildWindows(
          box,
          [](HWND child, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(child, name, 16);
            wchar_t body[512] = {};
            GetWindowTextW(child, body, 512);
            if (std::wstring(name) == L"Static" && body[0] != 0) {
              *reinterpret_cast<std::string*>(out) = win::narrow(body);
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&text));
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return text;
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

void expect_gives_up_after_the_bound(CreateEnvironmentFunction create) {
  create_calls = 0;
  test::TempDir data;
  WebView2ViewOptions options;
  options.loader = std::make_shared<WebView2Loader>(nullptr, create, &no_runtime);
  options.user_data_folder = data.path();
  const auto shell = make_webview2_shell(options);

  WindowSettings settings;
  settings.title = "Trovela";
  settings.url = (data.path() / "ui" / "splash.html").string();
  settings.fullscreen = false;
  settings.width = 320;
  settings.height = 200;
  const auto window = shell->create_window(settings, test::no_bridge());
  std::atomic<bool> loaded{false};
  // Every pause of the bound together is under 8 s; the box comes after them.
  auto box = std::async(std::launch::async, [] { return press_box(60s); });
  shell->start([&] { loaded = true; }, false);

  EXPECT_EQ(create_calls.load(), ProcessRecovery::kMaxRecoveries + 1);
  EXPECT_EQ(box.get(),
            "Trovela cannot start its web view (" +
                win::error_text(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))) +
                ").");
  EXPECT_FALSE(loaded);
  EXPECT_EQ(test::window_failure([&] { window->load_url("https://192.168.77.20/"); }),
            "the window has been destroyed");
}

TEST(ShellWin32WebView2, ACreateCallThatFailsAtOnceIsTriedAgainWithinItsBound) {
  expect_gives_up_after_the_bound(&fails_at_once);
}

TEST(ShellWin32WebView2, ACreateCallThatFailsInItsHandlerIsTriedAgainWithinItsBound) {
  expect_gives_up_after_the_bound(&fails_in_handler);
}

}  // namespace
}  // namespace trovela::win32
