// The certificate directory's place on POSIX systems: a temporary directory that other users
// may write too gets a name of this user's own.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config_platform.h"

namespace trovela::config {

std::filesystem::path cert_dir_in(const std::filesystem::path& temp_dir) {
  struct stat info{};
  const bool private_temp =
      ::stat(temp_dir.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (private_temp) return temp_dir / "trovela_certs";
  return temp_dir / ("trovela_certs-" + std::to_string(::geteuid()));
}

}  // namespace trovela::config
