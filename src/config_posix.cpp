// The certificate directory's place on POSIX systems: a temporary directory that other users
// may write too gets a directory of this user's own, made at once so that no one else makes it
// first (or, when someone did, one under the user's cache folder).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config_platform.h"
#include "platform/shared_temp_posix.h"

namespace trovela::config {

std::filesystem::path cert_dir_in(const std::filesystem::path& temp_dir) {
  struct stat info{};
  const bool private_temp =
      ::stat(temp_dir.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (private_temp) return temp_dir / "trovela_certs";
  const std::string name = "trovela_certs-" + std::to_string(::geteuid());
  std::error_code ignored;
  // A temporary directory that is not there: nothing to claim; making the folder reports it.
  if (!std::filesystem::is_directory(temp_dir, ignored)) return temp_dir / name;
  const Result<std::filesystem::path> own = own_dir_in_shared_temp(temp_dir, name);
  return own ? *own : temp_dir / name;
}

}  // namespace trovela::config
