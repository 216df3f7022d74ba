// A build with the WebView2 SDK: the loader beside the program and the installed runtime are
// looked for first, and a missing one is named, with its reason in the log.
#include "shell/win32/web_view_availability.h"

#include "platform/log.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/win32_shell.h"

namespace trovela::win32 {

std::string why_no_web_view() {
  const auto loader = load_webview2();
  if (!loader) {
    log_error("[App] ❌ " + loader.error());
    return web_view_missing_notice(loader.kind());
  }
  if (const auto version = (*loader)->runtime_version()) {
    log_line("[App] WebView2 Runtime " + *version);
  }
  // The runtime is there, but this build does not put the web view in its window yet.
  return no_web_view_notice();
}

}  // namespace trovela::win32
