// The window shell trovela.exe runs the launcher with, or why it has none, in the words the
// user is given: the loader DLL missing from the program's folder, no WebView2 Runtime
// installed, or a build without the web view. One file per kind of build (CMake picks it), so
// the executable names no SDK itself.
#pragma once
#include <functional>
#include <memory>

#include "platform/result.h"
#include "shell/window_shell.h"

namespace trovela::win32 {

using WindowShellFactory = std::function<std::shared_ptr<WindowShell>()>;

// The factory of the shell with its web view; else the notice for the user (already logged
// with its reason).
Result<WindowShellFactory> web_view_shell();

}  // namespace trovela::win32
