// The window shell on GTK 3 and WebKitGTK 4.1.
#pragma once
#include <memory>

#include "shell/window_shell.h"

namespace trovela {

std::shared_ptr<WindowShell> make_gtk_shell();

}  // namespace trovela
