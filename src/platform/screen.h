// What the entry and the controller ask of the desktop itself, before any window exists: the
// process's DPI awareness and the primary screen's size. One file per platform.
#pragma once
#include <optional>
#include <utility>

namespace trovela {

// Windows: per-monitor DPI awareness (SetProcessDpiAwareness(2) of the shell-scaling library,
// else SetProcessDPIAware of the user-interface library, else nothing), so that the screen size
// read next is in real pixels. Silent, result codes unread. Elsewhere nothing.
void make_process_dpi_aware();

// Windows: the primary screen's width and height in pixels (GetSystemMetrics(0) and (1));
// nothing when they cannot be read. Elsewhere nothing: the window shell knows the screen.
std::optional<std::pair<int, int>> system_screen_size();

}  // namespace trovela
