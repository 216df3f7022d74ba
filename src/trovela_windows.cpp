// The main() of the Windows executable. The Windows shell has no web view yet, so the program
// cannot show the application: it says why (no loader DLL beside it, no WebView2 Runtime, or a
// build without the web view) plainly, on standard error and in a message box the
// user acknowledges, and exits with status 1 instead of opening an empty window. A build with a
// web view starts the launcher here with the Win32 shell, as src/trovela.cpp does with GTK's.
#include <windows.h>

#include <string>

#include "platform/log.h"
#include "platform/text_windows.h"
#include "shell/win32/web_view_availability.h"

int main() {
  const std::string notice = trovela::win32::why_no_web_view();
  trovela::log_error(notice);
  MessageBoxW(nullptr, trovela::win::widen(notice).c_str(), L"Trovela",
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return 1;
}
