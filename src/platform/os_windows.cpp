// The operating system's name, the platform id and the environment, for the Windows build.
#include "platform/os.h"

#include <cstdlib>

#include "platform/text_windows.h"

namespace trovela {

std::string os_name() { return "Windows"; }

std::string platform_id() { return "win32"; }

// The wide form: a value is UTF-8 text (a path under C:\Users\Касса), which the narrow form
// would read in the ANSI code page.
void set_environment(const std::string& name, const std::string& value) {
  _wputenv_s(win::widen(name).c_str(), win::widen(value).c_str());
}

// An empty value removes the variable, from the C runtime's copy and the process's block alike.
void unset_environment(const std::string& name) { _wputenv_s(win::widen(name).c_str(), L""); }

}  // namespace trovela
