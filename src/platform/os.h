// The running operating system, as the rest of the program needs to tell it.
#pragma once
#include <string>
#include <string_view>

namespace trovela {

// "Windows", "Darwin" or the kernel's own name ("Linux", "FreeBSD", ...).
std::string os_name();

// The systems whose commands and trust stores differ; every other name runs the Linux way.
enum class OsFamily { windows, darwin, other };
// The family of an os_name() answer, in any letter case ("WINDOWS", "darwin", "FreeBSD", ...).
OsFamily os_family(std::string_view name);
// Identifier used in diagnostics: "win32", "darwin" or "linux".
std::string platform_id();
// Sets an environment variable of this process, which the child processes it starts inherit.
void set_environment(const std::string& name, const std::string& value);
// Removes an environment variable of this process (nothing when it is not set).
void unset_environment(const std::string& name);

}  // namespace trovela
