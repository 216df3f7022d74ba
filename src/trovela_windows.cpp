// The main() of the Windows executable. The Windows shell has no web view yet, so the program
// cannot show the application: it says so plainly, on standard error and in a message box the
// user acknowledges, and exits with status 1 instead of opening an empty window. A build with a
// web view starts the launcher here with the Win32 shell, as src/trovela.cpp does with GTK's.
#include <windows.h>

#include <string>

#include "platform/console_windows.h"
#include "platform/log.h"
#include "platform/text_windows.h"
#include "shell/win32/win32_shell.h"

int main() {
  trovela::win::attach_output();
  const std::string notice = trovela::no_web_view_notice();
  trovela::log_error(notice);
  MessageBoxW(nullptr, trovela::win::widen(notice).c_str(), L"Trovela",
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return 1;
}
