// The Win32 window's pure rules: which window styles the settings give, in and out of full
// screen, and the background colour's text read into a COLORREF. No window is touched here.
#pragma once
#include <windows.h>

#include <optional>
#include <string_view>

#include "shell/window_shell.h"

namespace trovela::win32 {

struct WindowStyles {
  DWORD style = 0;
  DWORD ex_style = 0;
};

// Frameless or full screen: a bare popup (no caption, no border). Otherwise a captioned window
// with a system menu and a minimise box. A resizable window gets a sizing border (and, with a
// caption, a maximise box) only outside full screen. Unlike an X window manager, Windows lets a
// program set any size on a window without a sizing border, so full screen needs no
// resizable-for-the-moment rule. Always on top: WS_EX_TOPMOST. Every window has a taskbar button
// (WS_EX_APPWINDOW), so that a minimised popup can be found again.
WindowStyles window_styles(const WindowSettings& settings, bool fullscreen);

// "#rgb" or "#rrggbb" (either case); nothing for any other text.
std::optional<COLORREF> parse_background_colour(std::string_view text);

}  // namespace trovela::win32
