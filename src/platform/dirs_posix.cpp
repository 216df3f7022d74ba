// The user's directories on Linux: temporary, home and data folders, the executable's path, and
// private directory creation.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/dirs.h"
#include "platform/log.h"
#include "platform/shared_temp_posix.h"

namespace trovela {
namespace {
std::filesystem::path env_dir(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty text counts as unset, so callers go on to their fallback.
  if (value == nullptr || *value == '\0') return {};
  return value;
}
}  // namespace

std::filesystem::path user_temp_dir() {
  if (auto dir = env_dir("TMPDIR"); !dir.empty()) return dir;
  if (auto dir = env_dir("XDG_RUNTIME_DIR"); !dir.empty()) return dir;
  return "/tmp";
}

std::filesystem::path home_dir() {
  if (auto dir = env_dir("HOME"); !dir.empty()) return dir;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path user_data_dir() {
  if (auto dir = env_dir("XDG_DATA_HOME"); !dir.empty()) return dir / "trovela";
  return home_dir() / ".local" / "share" / "trovela";
}

std::string private_dir_fault(const std::filesystem::path& dir) {
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) return dir.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return dir.string() + " is not a directory";
  if (info.st_uid != ::geteuid()) return dir.string() + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return dir.string() + " may be written by other users";
  }
  return {};
}

std::string create_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int error = errno;
  // One that is there already is used only when it is ours alone: in a shared parent another
  // account may have made it first, to read or to block what we put there.
  if (error != EEXIST) return std::strerror(error);
  if (std::string why = private_dir_fault(dir); !why.empty()) return why;
  // Ours, and no one else could write it: closed to the others' eyes too.
  if (::chmod(dir.c_str(), 0700) != 0) return dir.string() + ": " + std::strerror(errno);
  return {};
}

Result<std::filesystem::path> own_dir_in_shared_temp(const std::filesystem::path& temp_dir,
                                                     const std::string& name) {
  const std::filesystem::path wanted = temp_dir / name;
  const std::string why = create_private_dir(wanted);
  if (why.empty()) return wanted;
  std::filesystem::path cache = env_dir("XDG_CACHE_HOME");
  if (!cache.is_absolute()) cache = home_dir() / ".cache";
  const std::filesystem::path fallback = cache / "trovela" / name;
  std::error_code ignored;
  std::filesystem::create_directories(cache, ignored);
  std::string fallback_why = create_private_dir(cache / "trovela");
  if (fallback_why.empty()) fallback_why = create_private_dir(fallback);
  if (!fallback_why.empty()) return fail(why + "; " + fallback_why);
  log_line("[App] " + why + ": using " + fallback.string() + " instead");
  return fallback;
}

std::filesystem::path executable_path() {
  std::error_code error;
  // Relies on the /proc file system; if the link cannot be read, the result is empty.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path{} : path;
}

}  // namespace trovela
