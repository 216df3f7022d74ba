// The main() of the Windows executable: the launcher with the Win32 shell and its WebView2 web
// view, as src/trovela.cpp runs it with GTK's. When the web view cannot be had (no loader DLL
// beside the program, no WebView2 Runtime, or a build without the web view) it says why,
// plainly, on standard error and in a message box the user acknowledges, and exits with
// status 1 instead of opening an empty window.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "main.h"
#include "platform/console_windows.h"
#include "platform/log.h"
#include "platform/text_windows.h"
#include "shell/win32/web_view_availability.h"

int main(int argc, char** argv) {
  // First of all: where the log lines go (the parent's console, else the log file).
  trovela::win::attach_output();
  // An option does its job and ends the process; without one the launcher starts.
  if (const std::optional<int> done =
          trovela::run_command_line({argv + std::min(argc, 1), argv + argc})) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(*done);
  }
  const auto shell = trovela::win32::web_view_shell();
  if (!shell) {
    trovela::log_error(shell.error());
    MessageBoxW(nullptr, trovela::win::widen(shell.error()).c_str(), L"Trovela",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
  }
  const int status = trovela::session_launcher_main(*shell);
  // Background threads are never joined and may still be working: end the process without
  // running static destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
