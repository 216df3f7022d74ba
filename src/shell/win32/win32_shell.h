// The window shell on Win32: one popup window on the primary monitor, its operations carried to
// the window's thread through OperationQueue. The window stands, takes its settings, minimises,
// presents, goes in and out of full screen and ends the loop when destroyed; what fills it is
// the web content the options name (the WebView2 view, webview2_view.h). Without one the
// operations that need a page (load, evaluate, server trust) fail with a WindowError that says
// so. docs/windows.md describes both.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "shell/win32/web_content.h"
#include "shell/window_shell.h"

namespace trovela {

// How long a caller waits for a window operation by default (the same bound as the GTK shell).
inline constexpr std::chrono::milliseconds kWin32WindowOperationDeadline{10000};

struct Win32ShellOptions {
  // How long a caller waits for a window operation before it fails with WindowError.
  std::chrono::milliseconds operation_deadline = kWin32WindowOperationDeadline;
  // What fills the window (the web view); without it the page operations fail at once.
  WebContentFactory web_content;
};

std::shared_ptr<WindowShell> make_win32_shell();
std::shared_ptr<WindowShell> make_win32_shell_with(const Win32ShellOptions& options);

// What the user is told, in a message box, when the executable has no web view.
std::string no_web_view_notice();

}  // namespace trovela
