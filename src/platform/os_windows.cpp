// The operating system's name, the platform id and the environment, for the Windows build.
#include "platform/os.h"

#include <cstdlib>

namespace trovela {

std::string os_name() { return "Windows"; }

std::string platform_id() { return "win32"; }

void set_environment(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

}  // namespace trovela
