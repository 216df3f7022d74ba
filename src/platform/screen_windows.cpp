// The desktop before any window, on Windows: DPI awareness through whichever call this Windows
// offers (looked up at run time, so an older system without it still starts), and the primary
// screen's size from the system metrics.
#include <windows.h>

#include "platform/screen.h"

namespace trovela {
namespace {

// The entry point `name` of a system library, or null when the library or the entry is missing.
FARPROC system_entry(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  if (!module) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? GetProcAddress(module, name) : nullptr;
}

}  // namespace

void make_process_dpi_aware() {
  constexpr int kPerMonitorAware = 2;
  using SetAwareness = HRESULT(WINAPI*)(int);
  if (const FARPROC entry = system_entry(L"shcore.dll", "SetProcessDpiAwareness")) {
    reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(entry))(kPerMonitorAware);
    return;
  }
  using SetAware = BOOL(WINAPI*)();
  if (const FARPROC entry = system_entry(L"user32.dll", "SetProcessDPIAware")) {
    reinterpret_cast<SetAware>(reinterpret_cast<void*>(entry))();
  }
}

std::optional<std::pair<int, int>> system_screen_size() {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::pair{width, height};
}

}  // namespace trovela
