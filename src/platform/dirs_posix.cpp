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

namespace trovela {
namespace {
std::filesystem::path env_dir(const char* name) {
  const char* value = std::getenv(name);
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

std::string create_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int error = errno;
  std::error_code ignored;
  if (error == EEXIST && std::filesystem::is_directory(dir, ignored)) return {};
  return std::strerror(error);
}

std::filesystem::path executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path{} : path;
}

}  // namespace trovela
