/*
 * Asks uname for the system name, falling back to "Linux" on failure.
 */
#include <sys/utsname.h>

#include "platform/os.h"

namespace trovela {

std::string os_name() {
  utsname info{};
  if (uname(&info) == 0) return info.sysname;
  return "Linux";
}

std::string platform_id() { return "linux"; }

}  // namespace trovela
