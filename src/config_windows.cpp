// The certificate directory's place on Windows: the user's temporary directory lies in the
// user's own profile, which other users cannot write, so the name needs no suffix.
#include "config_platform.h"

namespace trovela::config {

std::filesystem::path cert_dir_in(const std::filesystem::path& temp_dir) {
  return temp_dir / "trovela_certs";
}

}  // namespace trovela::config
