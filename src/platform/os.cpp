// The system family an os_name() answer names, the same on every platform.
#include "platform/os.h"

#include "platform/ascii.h"

namespace trovela {

OsFamily os_family(std::string_view name) {
  const std::string system = ascii_lower(name);
  if (system == "windows") return OsFamily::windows;
  if (system == "darwin") return OsFamily::darwin;
  return OsFamily::other;
}

}  // namespace trovela
