// The desktop before any window, on POSIX systems: no DPI call to make, and the screen's size
// is the window shell's to tell.
#include "platform/screen.h"

namespace trovela {

void make_process_dpi_aware() {}

std::optional<std::pair<int, int>> system_screen_size() { return std::nullopt; }

}  // namespace trovela
