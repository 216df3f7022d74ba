// This process's topmost windows step aside for another process's prompt and come back after.
// SWP_ASYNCWINDOWPOS hands each change to the window's own thread, so the calling thread (the
// certificate thread) never waits on the window thread, which may itself be waiting.
#include <windows.h>

#include "platform/foreground.h"

namespace trovela {
namespace {

BOOL CALLBACK collect_own_topmost(HWND window, LPARAM out) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == GetCurrentProcessId() && IsWindowVisible(window) &&
      (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0) {
    reinterpret_cast<WindowsSetAside*>(out)->topmost.push_back(
        reinterpret_cast<std::uintptr_t>(window));
  }
  return TRUE;
}

constexpr UINT kKeepPlace = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS;

}  // namespace

WindowsSetAside set_windows_aside_for(unsigned long process_id) {
  WindowsSetAside set_aside;
  EnumWindows(collect_own_topmost, reinterpret_cast<LPARAM>(&set_aside));
  for (const std::uintptr_t window : set_aside.topmost) {
    SetWindowPos(reinterpret_cast<HWND>(window), HWND_NOTOPMOST, 0, 0, 0, 0, kKeepPlace);
  }
  // Only the foreground process may hand the right on; refused otherwise, which leaves the
  // prompt to the system's own rules.
  AllowSetForegroundWindow(static_cast<DWORD>(process_id));
  return set_aside;
}

void take_windows_back(const WindowsSetAside& set_aside) {
  for (const std::uintptr_t window : set_aside.topmost) {
    const HWND handle = reinterpret_cast<HWND>(window);
    if (IsWindow(handle)) SetWindowPos(handle, HWND_TOPMOST, 0, 0, 0, 0, kKeepPlace);
  }
  if (!set_aside.topmost.empty()) {
    const HWND first = reinterpret_cast<HWND>(set_aside.topmost.front());
    if (IsWindow(first)) SetForegroundWindow(first);
  }
}

}  // namespace trovela
