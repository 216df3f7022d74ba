// The current user's folders on Windows: the temporary folder that GetTempPathW names (%TMP%,
// %TEMP%, else the profile), the profile folder, and the per-user local application data.
#include <windows.h>
// (needs <windows.h> first)
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/account_windows.h"
#include "platform/dirs.h"
#include "platform/text_windows.h"
#include "platform/unique_handle_windows.h"

namespace trovela {
namespace {

std::filesystem::path env_dir(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

std::filesystem::path known_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::filesystem::path path;
  if (SUCCEEDED(hr) && raw != nullptr) path = raw;
  CoTaskMemFree(raw);
  return path;
}

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

}  // namespace

std::filesystem::path user_temp_dir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n > 0 && n <= MAX_PATH) return std::filesystem::path(std::wstring(buffer, n));
  if (auto dir = env_dir(L"TEMP"); !dir.empty()) return dir;
  return known_folder(FOLDERID_LocalAppData) / "Temp";
}

std::filesystem::path home_dir() {
  if (auto dir = env_dir(L"USERPROFILE"); !dir.empty()) return dir;
  if (auto dir = known_folder(FOLDERID_Profile); !dir.empty()) return dir;
  return "C:\\";
}

std::filesystem::path user_data_dir() {
  // Local, not roaming: the application's cookies and storage belong to this machine.
  if (auto dir = known_folder(FOLDERID_LocalAppData); !dir.empty()) return dir / "trovela";
  if (auto dir = env_dir(L"LOCALAPPDATA"); !dir.empty()) return dir / "trovela";
  return home_dir() / "AppData" / "Local" / "trovela";
}

std::string create_private_dir(const std::filesystem::path& dir) {
  // A protected access list (nothing inherited from the parent) that grants full control to
  // the current user and to the system account alone, inherited by what is created inside.
  const std::wstring sid = win::current_user_sid();
  if (sid.empty()) return "cannot read the current user's identity";
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return win::error_text(GetLastError());
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  if (CreateDirectoryW(dir.c_str(), &attributes)) return {};
  const DWORD error = GetLastError();
  std::error_code ignored;
  if (error == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(dir, ignored)) return {};
  return win::error_text(error);
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int round = 0; round < 8; ++round) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace trovela
