// The private-file store on Windows: the directory's owner and access list stand in for POSIX
// owner and mode bits, reparse points stand in for symbolic links, and the replacement is
// CreateFileW of a temporary name, FlushFileBuffers, MoveFileExW(REPLACE_EXISTING|WRITE_THROUGH).
#include <windows.h>
// (needs <windows.h> first)
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

#include "platform/path_text.h"
#include "platform/private_file.h"
#include "platform/private_file_names.h"
#include "platform/text_windows.h"
#include "platform/unique_handle_windows.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

using win::UniqueHandle;
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

std::string last_error(const std::string& what) {
  return what + ": " + win::error_text(GetLastError());
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The current user's SID and the default owner of what it creates (the Administrators group
// for an elevated process), the two owners a private directory may have.
struct Identity {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
};

std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<unsigned char> copy_sid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

Identity current_identity() {
  Identity identity;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return identity;
  const UniqueHandle token(raw);
  const std::vector<unsigned char> user = token_information(raw, TokenUser);
  if (!user.empty()) {
    identity.user = copy_sid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  }
  const std::vector<unsigned char> owner = token_information(raw, TokenOwner);
  if (!owner.empty()) {
    identity.owner = copy_sid(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
  }
  return identity;
}

bool same_sid(PSID sid, const std::vector<unsigned char>& other) {
  return !other.empty() && EqualSid(sid, const_cast<unsigned char*>(other.data()));
}

// Accounts that may change any directory anyway, so their rights take nothing from privacy.
bool is_system_account(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// Rights that let their holder add, replace, rename or delete entries of a directory, or
// change who may.
constexpr ACCESS_MASK kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL | MAXIMUM_ALLOWED;

// Checks that the directory is a real directory (no reparse point), owned by the current user,
// and that its access list lets no one else change its entries.
Result<void> check_private_dir(const fs::path& dir, const std::string& refusal) {
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(last_error("cannot open directory " + utf8_of(dir)));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(refusal + ": " + utf8_of(dir) + " is a symbolic link or another reparse point");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(refusal + ": " + utf8_of(dir) + " is not a directory");
  }
  // The checks below read the object itself, never what a link would lead to.
  const UniqueHandle handle(
      CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    return fail(last_error("cannot open directory " + utf8_of(dir)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    return fail(last_error("cannot read directory " + utf8_of(dir)));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(refusal + ": " + utf8_of(dir) + " changed while it was checked");
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    return fail("cannot read the access list of " + utf8_of(dir) + ": " + win::error_text(status));
  }
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  const Identity me = current_identity();
  if (owner == nullptr || !(same_sid(owner, me.user) || same_sid(owner, me.owner))) {
    return fail(refusal + ": " + utf8_of(dir) + " is not owned by the current user");
  }
  // No access list at all grants everyone everything.
  if (dacl == nullptr) return fail(refusal + ": " + utf8_of(dir) + " is writable by other users");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // Inherited by children only; says nothing about the directory itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kChangeRights) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (same_sid(sid, me.user) || same_sid(sid, me.owner) || same_sid(sid, copy_sid(owner)) ||
        is_system_account(sid)) {
      continue;
    }
    return fail(refusal + ": " + utf8_of(dir) + " is writable by other users");
  }
  return {};
}

Result<void> write_all(HANDLE file, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return fail(last_error("cannot write " + what));
    }
    data.remove_prefix(written);
  }
  return {};
}

// True while the process that named a temporary file may still be writing it.
bool writer_may_be_alive(unsigned long long pid) {
  if (pid == 0 || pid > std::numeric_limits<DWORD>::max()) return false;
  if (static_cast<DWORD>(pid) == GetCurrentProcessId()) return true;
  const UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // No such process; any other refusal (access denied) may hide a live one.
  if (!process.valid()) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  return !GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE;
}
}  // namespace

Result<void> store_private_file(const fs::path& dir, const std::string& name,
                                std::string_view data) {
  static std::atomic<unsigned> sequence{0};
  if (Result<void> safe = check_private_dir(dir, "refusing to write " + name); !safe) return safe;
  const fs::path target = dir / win::widen(name);

  fs::path temp;
  UniqueHandle file;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = dir / win::widen(private_temp_name(name, GetCurrentProcessId(), sequence.fetch_add(1)));
    // The new file takes the directory's inherited access list: the user's alone.
    file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file.get() == INVALID_HANDLE_VALUE) {
    return fail(last_error("cannot create a temporary file in " + utf8_of(dir)));
  }
  const Result<void> written = [&]() -> Result<void> {
    if (Result<void> all = write_all(file.get(), data, utf8_of(target)); !all) return all;
    if (!FlushFileBuffers(file.get())) return fail(last_error("cannot flush " + utf8_of(target)));
    if (!file.close()) return fail(last_error("cannot write " + utf8_of(target)));
    if (!MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fail(last_error("cannot replace " + utf8_of(target)));
    }
    return {};
  }();
  if (!written) {
    file.reset();
    DeleteFileW(temp.c_str());
  }
  return written;
}

Result<std::optional<std::string>> read_private_file(const fs::path& dir, const std::string& name) {
  const fs::path target = dir / win::widen(name);
  if (GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES && is_missing(GetLastError())) {
    return std::optional<std::string>{};
  }
  if (Result<void> safe = check_private_dir(dir, "refusing to read " + name); !safe) {
    return forward_failure(safe);
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (is_missing(GetLastError())) return std::optional<std::string>{};
    return fail(last_error("cannot open " + utf8_of(target)));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(utf8_of(target) + " is a symbolic link");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(utf8_of(target) + " is not a regular file");
  }
  const UniqueHandle file(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    if (is_missing(GetLastError())) return std::optional<std::string>{};
    return fail(last_error("cannot open " + utf8_of(target)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail(utf8_of(target) + " is not a regular file");
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kMaxPrivateFile) return fail(utf8_of(target) + " is too large");
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return fail(last_error("cannot read " + utf8_of(target)));
    }
    if (got == 0) break;
    content.append(buffer, got);
    if (content.size() > kMaxPrivateFile) return fail(utf8_of(target) + " is too large");
  }
  return std::optional<std::string>{std::move(content)};
}

void remove_stale_private_temps(const fs::path& dir,
                                const std::function<bool(std::string_view name)>& is_ours) {
  // A directory that is not private is refused by the next save anyway.
  if (!check_private_dir(dir, "not cleaning")) return;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((dir / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> stale;
  do {
    // Directories and reparse points (links) are never ours to remove.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    const std::string entry = win::narrow(found.cFileName);
    const std::optional<PrivateTempName> temp = parse_private_temp_name(entry);
    if (!temp || !is_ours(temp->name) || writer_may_be_alive(temp->pid)) continue;
    stale.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::wstring& name : stale) DeleteFileW((dir / name).c_str());
}

Result<bool> remove_private_file(const fs::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (is_missing(GetLastError())) return false;
    return fail(win::error_text(GetLastError()));
  }
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!link) return fail(utf8_of(file) + " is a directory");
    // A directory link or junction: the link goes, never what it leads to.
    if (!RemoveDirectoryW(file.c_str())) return fail(win::error_text(GetLastError()));
    return true;
  }
  if (!DeleteFileW(file.c_str())) {
    if (is_missing(GetLastError())) return false;
    return fail(win::error_text(GetLastError()));
  }
  return true;
}

}  // namespace trovela
