// Sets environment variables of the Windows process for the life of a test and puts the old
// values back after it (the W API: child processes see exactly what is set here); tells Wine
// from Windows where a test can check something on Windows alone.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text_windows.h"

namespace trovela::test {

// True under Wine, whose ntdll carries wine_get_version; Windows' does not.
inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }

  static std::optional<std::string> read(const std::string& name) {
    const std::wstring wide = win::widen(name);
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    return win::narrow(value);
  }
  std::string get(const std::string& name) const { return read(name).value_or(""); }

  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, read(name));
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_value = value ? win::widen(*value) : std::wstring();
    SetEnvironmentVariableW(win::widen(name).c_str(), value ? wide_value.c_str() : nullptr);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace trovela::test
