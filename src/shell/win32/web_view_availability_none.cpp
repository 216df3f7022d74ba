// A build without the WebView2 SDK: it has no web view at all.
#include "shell/win32/web_view_availability.h"

#include "shell/win32/win32_shell.h"

namespace trovela::win32 {

Result<WindowShellFactory> web_view_shell() { return fail(no_web_view_notice()); }

}  // namespace trovela::win32
