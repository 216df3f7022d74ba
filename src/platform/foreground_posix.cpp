// No window of this process is ever topmost over a child's prompt here: the desktop's own
// dialogs (polkit, the keyring) are drawn above every client by the compositor.
#include "platform/foreground.h"

namespace trovela {

WindowsSetAside set_windows_aside_for(unsigned long /*process_id*/) { return {}; }

void take_windows_back(const WindowsSetAside& /*set_aside*/) {}

}  // namespace trovela
