// The WebView2 view that fills the Win32 window: environment and controller made on the window
// thread, the settings of a kiosk, the event answers of webview2_events.h registered on it, the
// bridge by web messages, the local pages under their own https host, the server's trust, the
// recovery of failed web processes, and printing. docs/windows.md describes it.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/win32/web_content.h"
#include "shell/win32/webview2_loader.h"
#include "shell/window_shell.h"

namespace trovela::win32 {

struct WebView2ViewOptions {
  std::shared_ptr<WebView2Loader> loader;
  // The runtime's user data (cookies, storage, cache): a private folder of the user's.
  std::filesystem::path user_data_folder;
  // Asked at every window.print() of a trusted page: whether the shop wants the print dialog
  // instead of the default printer. Unset: never.
  std::function<bool()> print_dialog_chosen;
};

WebContentFactory webview2_content(WebView2ViewOptions options);

// The Win32 shell with the WebView2 view in its window.
std::shared_ptr<WindowShell> make_webview2_shell(WebView2ViewOptions options);

}  // namespace trovela::win32
