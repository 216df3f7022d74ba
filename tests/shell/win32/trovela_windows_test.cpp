// The Windows executable that cannot show the application, run as a user would start it: it
// shows an error box that says why plainly (a build without the web view; with the WebView2
// SDK: no runtime, which is what Wine has, or no loader DLL beside the program), writes the
// same text to standard error, and exits with status 1 once the box is acknowledged. The test reads
// the box the way a user sees it (its title, its text, an icon) and presses its OK button.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/process.h"
#include "platform/text_windows.h"
#include "support/temp_dir.h"

namespace trovela::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoWebView =
    "This build of Trovela has no web view (WebView2), so it cannot show the application. "
    "Install a build made with the WebView2 SDK.";
constexpr const char* kNoRuntime =
    "Trovela cannot show the application: the Microsoft Edge WebView2 Runtime is not installed. "
    "It is part of Windows 11; on Windows 10 install the Evergreen WebView2 Runtime from "
    "Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/), then start Trovela "
    "again.";
constexpr const char* kNoLoader =
    "Trovela cannot show the application: WebView2Loader.dll is missing from the program's "
    "folder. Reinstall Trovela.";

struct MessageBoxSeen {
  HWND dialog = nullptr;
  std::string text;
  bool has_icon = false;
};

std::string class_of(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return win::narrow(name);
}

std::string text_of(HWND hwnd) {
  wchar_t text[1024] = {};
  GetWindowTextW(hwnd, text, 1024);
  return win::narrow(text);
}

// The visible dialog box titled "Trovela", if one is up: its text and whether it shows an icon.
// Which icon cannot be told from here: icon handles belong to the process that loaded them
// (under Wine another process's handle reads as nothing), so MB_ICONERROR is left to the eye.
MessageBoxSeen find_box() {
  MessageBoxSeen seen;
  EnumWindows(
      [](HWND hwnd, LPARAM out) -> BOOL {
        if (class_of(hwnd) != "#32770" || text_of(hwnd) != "Trovela" || !IsWindowVisible(hwnd)) {
          return TRUE;
        }
        reinterpret_cast<MessageBoxSeen*>(out)->dialog = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&seen));
  if (seen.dialog == nullptr) return seen;
  EnumChildWindows(
      seen.dialog,
      [](HWND child, LPARAM out) -> BOOL {
        auto& box = *reinterpret_cast<MessageBoxSeen*>(out);
        if (class_of(child) != "Static") return TRUE;
        if ((GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
          box.has_icon = SendMessageW(child, STM_GETICON, 0, 0) != 0;
        } else if (const std::string text = text_of(child); !text.empty()) {
          box.text = text;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  return seen;
}

// Starts the program, waits for its box, checks it and presses OK like a user.
void expect_error_box(const std::string& program, const std::string& notice) {
  ProcessOptions options;
  options.hidden_window = false;  // the box must show, as it does for the user
  options.timeout = 60s;          // ends the program should the box never be answered
  auto run = std::async(std::launch::async, [&] { return run_process(program, {}, options); });

  MessageBoxSeen box;
  const auto give_up = std::chrono::steady_clock::now() + 45s;
  while (box.dialog == nullptr && std::chrono::steady_clock::now() < give_up &&
         run.wait_for(50ms) != std::future_status::ready) {
    box = find_box();
  }
  ASSERT_NE(box.dialog, nullptr) << "no message box titled Trovela appeared";
  EXPECT_EQ(box.text, notice);
  EXPECT_TRUE(box.has_icon) << "the box shows no icon";
  // The program waits for the user: it is still running while the box is up.
  EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
  PostMessageW(box.dialog, WM_COMMAND, IDOK, 0);

  const ProcessResult result = run.get();
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find(notice), std::string::npos) << result.err;
}

#ifdef TROVELA_WEBVIEW2_BUILD
// The real loader, shipped beside the program, finds no runtime (Wine has none).
TEST(TrovelaWindows, WithoutTheWebViewRuntimeNamesItAndWhereItComesFrom) {
  expect_error_box(TROVELA_EXECUTABLE, kNoRuntime);
}

TEST(TrovelaWindows, WithoutTheLoaderDllBesideItSaysSo) {
  // The program alone in a folder of its own: the loader beside the build's program is not
  // looked for there (nor anywhere but the program's folder).
  TempDir folder;
  const std::filesystem::path copy = folder.path() / "trovela.exe";
  std::filesystem::copy_file(std::filesystem::path(TROVELA_EXECUTABLE), copy);
  expect_error_box(copy.string(), kNoLoader);
}
#else
TEST(TrovelaWindows, WithoutAWebViewSaysSoInAnErrorBoxAndExitsWithStatusOne) {
  expect_error_box(TROVELA_EXECUTABLE, kNoWebView);
}
#endif

}  // namespace
}  // namespace trovela::test
