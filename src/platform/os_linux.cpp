// The operating system's name, the platform id and the environment, for the Linux build.
#include <sys/utsname.h>

#include <cstdlib>

#include "platform/os.h"

namespace trovela {

std::string os_name() {
  utsname info{};
  if (uname(&info) == 0) return info.sysname;
  return "Linux";
}

std::string platform_id() { return "linux"; }

void set_environment(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment(const std::string& name) { unsetenv(name.c_str()); }

}  // namespace trovela
