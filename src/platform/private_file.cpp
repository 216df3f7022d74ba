// What both systems' private-file stores do alike: a file of the user's own data folder stored
// with its folder made first (see private_file.h).
#include "platform/private_file.h"

#include <system_error>

#include "platform/dirs.h"
#include "platform/path_text.h"

namespace trovela {

namespace fs = std::filesystem;

Result<void> store_private_file_in_own_dir(const fs::path& file, std::string_view data) {
  const fs::path dir = file.parent_path();
  if (dir.has_parent_path()) {
    std::error_code error;
    fs::create_directories(dir.parent_path(), error);
    if (error) return fail("cannot create " + utf8_of(dir.parent_path()) + ": " + error.message());
  }
  if (const std::string why = create_private_dir(dir); !why.empty()) {
    return fail("cannot create " + utf8_of(dir) + ": " + why);
  }
  return store_private_file(dir, utf8_of(file.filename()), data);
}

}  // namespace trovela
