// The operating system's name, the platform id and the environment, for the Windows build.
#include "platform/os.h"

#include <cstdlib>

namespace trovela {

std::string os_name() { return "Windows"; }

std::string platform_id() { return "win32"; }

void set_environment(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable, from the C runtime's copy and the process's block alike.
void unset_environment(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace trovela
