// A build with the WebView2 SDK: the loader beside the program and the installed runtime are
// looked for first, and a missing one is named, with its reason in the log.
#include "shell/win32/web_view_availability.h"

#include "platform/dirs.h"
#include "platform/log.h"
#include "print_setting.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/webview2_view.h"

namespace trovela::win32 {

Result<WindowShellFactory> web_view_shell() {
  auto loader = load_webview2();
  if (!loader) {
    log_error("[App] ❌ " + loader.error());
    return fail(web_view_missing_notice(loader.kind()));
  }
  if (const auto version = (*loader)->runtime_version()) {
    log_line("[App] WebView2 Runtime " + *version);
  }
  WebView2ViewOptions options;
  options.loader = std::move(loader.value());
  // The shop's remembered choice (trovela --print-dialog on|off), read at every print.
  options.print_dialog_chosen = [] { return print_dialog_chosen(print_dialog_setting_file()); };
  // The runtime's cookies, storage and cache, in the user's private data folder.
  const auto data = user_data_dir();
  if (const std::string error = create_private_dir(data); !error.empty()) {
    log_error("[App] ❌ cannot make " + data.string() + ": " + error);
  }
  options.user_data_folder = data / "web-data";
  if (const std::string error = create_private_dir(options.user_data_folder); !error.empty()) {
    log_error("[App] ❌ cannot make " + options.user_data_folder.string() + ": " + error);
  }
  return WindowShellFactory([options] { return make_webview2_shell(options); });
}

}  // namespace trovela::win32
