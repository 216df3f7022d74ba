// Where trovela.exe's lines go when it is started as the Start menu or the session's Run key
// start it: no console and no standard handles. They go to the bounded log file in the user's
// local application data, whose previous content moves aside to "trovela.log.1" once the file
// would pass its bound. The program shows its message box meanwhile; the test presses OK.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/console_windows.h"
#include "platform/text_windows.h"
#include "support/test_files.h"

namespace trovela::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(HWND hwnd) {
  wchar_t text[1024] = {};
  GetWindowTextW(hwnd, text, 1024);
  return win::narrow(text);
}

// A visible dialog titled "Trovela" of the given process, and the text of its message.
struct Box {
  DWORD process_id = 0;
  HWND dialog = nullptr;
  std::string text;
};

void find_box(Box& box) {
  EnumWindows(
      [](HWND hwnd, LPARAM out) -> BOOL {
        auto& seen = *reinterpret_cast<Box*>(out);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (owner != seen.process_id || std::wstring(name) != L"#32770" ||
            text_of(hwnd) != "Trovela" || !IsWindowVisible(hwnd)) {
          return TRUE;
        }
        seen.dialog = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&box));
  if (box.dialog == nullptr) return;
  EnumChildWindows(
      box.dialog,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        const std::string text = text_of(child);
        if (std::wstring(name) == L"Static" && !text.empty()) {
          reinterpret_cast<Box*>(out)->text = text;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&box));
}

// The build's program, or the one the installer's test installed.
std::wstring executable_under_test() {
  const wchar_t* installed = _wgetenv(L"TROVELA_EXECUTABLE_UNDER_TEST");
  if (installed != nullptr && *installed != L'\0') return installed;
  return win::widen(TROVELA_EXECUTABLE);
}

// Starts the program as Explorer does for a GUI program: no console (detached), no standard
// handles; answers its box; returns the box's text and the exit code.
std::pair<std::string, DWORD> run_without_console() {
  std::wstring command = L"\"" + executable_under_test() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three left null
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start " << win::narrow(executable_under_test()) << ": "
                  << win::error_text(GetLastError());
    return {};
  }
  CloseHandle(info.hThread);
  Box box;
  box.process_id = info.dwProcessId;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (box.dialog == nullptr && std::chrono::steady_clock::now() < give_up &&
         WaitForSingleObject(info.hProcess, 50) == WAIT_TIMEOUT) {
    find_box(box);
  }
  if (box.dialog != nullptr) PostMessageW(box.dialog, WM_COMMAND, IDOK, 0);
  if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, 1);
    ADD_FAILURE() << "the program did not end after its box was answered";
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  EXPECT_NE(box.dialog, nullptr) << "no message box titled Trovela appeared";
  return {box.text, code};
}

TEST(TrovelaWindowsOutput, WithoutAConsoleTheLinesGoToTheBoundedLogFile) {
  const fs::path log = win::log_file_path();
  fs::path previous = log;
  previous += ".1";
  std::error_code ignored;
  fs::remove(log, ignored);
  fs::remove(previous, ignored);

  // The test's own console (if Wine gave it one) must not be the one the program attaches to.
  FreeConsole();
  const auto [text, code] = run_without_console();
  EXPECT_EQ(code, 1u);
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(fs::exists(log)) << log.string() << " was not written";
  EXPECT_NE(read_file(log).find(text), std::string::npos) << read_file(log);
  EXPECT_FALSE(fs::exists(previous));

  // A file already at its bound: what it held moves aside whole, the new run starts a new file.
  const std::string old_run(win::kLogFileBound - 10, 'x');
  write_file(log, old_run);
  const auto [again, again_code] = run_without_console();
  EXPECT_EQ(again_code, 1u);
  EXPECT_EQ(read_file(previous), old_run);
  const std::string current = read_file(log);
  EXPECT_NE(current.find(again), std::string::npos) << current;
  EXPECT_LT(current.size(), win::kLogFileBound);
  fs::remove(log, ignored);
  fs::remove(previous, ignored);
}

}  // namespace
}  // namespace trovela::test
