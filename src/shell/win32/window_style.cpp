// The Win32 window's styles and background colour, from its settings.
#include "shell/win32/window_style.h"

#include <string>

namespace trovela::win32 {

WindowStyles window_styles(const WindowSettings& settings, bool fullscreen) {
  WindowStyles styles;
  // The web view will be a child window; the parent never paints over it.
  styles.style = WS_CLIPCHILDREN;
  // Full screen overrides the frame setting: a framed, resizable window is a bare popup without a
  // sizing border while fullscreen is true, and gets its caption, border and maximise box back
  // when the styles are worked out again with false.
  const bool bare = fullscreen || settings.frameless;
  styles.style |= bare ? WS_POPUP : (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  if (settings.resizable && !fullscreen) {
    styles.style |= WS_THICKFRAME;
    if (!bare) styles.style |= WS_MAXIMIZEBOX;
  }
  styles.ex_style = WS_EX_APPWINDOW;
  if (settings.on_top) styles.ex_style |= WS_EX_TOPMOST;
  return styles;
}

namespace {
std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}
}  // namespace

std::optional<COLORREF> parse_background_colour(std::string_view text) {
  // The length is checked before front() is called, which an empty text does not allow, and it
  // keeps the indexes below, at most 6, inside the text.
  if (text.size() != 4 && text.size() != 7) return std::nullopt;
  if (text.front() != '#') return std::nullopt;
  int channel[3];
  const bool short_form = text.size() == 4;
  for (int i = 0; i < 3; ++i) {
    if (short_form) {
      const auto digit = hex_digit(text[1 + i]);
      if (!digit) return std::nullopt;
      // Times 17 doubles the digit, as the short form means: 'a' is 10 and gives 170, which is
      // 0xaa.
      channel[i] = *digit * 17;
    } else {
      const auto high = hex_digit(text[1 + 2 * i]);
      const auto low = hex_digit(text[2 + 2 * i]);
      if (!high || !low) return std::nullopt;
      channel[i] = *high * 16 + *low;
    }
  }
  // RGB puts red in the lowest byte, so "#f8fafc" gives channels 248, 250, 252 and the value
  // 0x00fcfaf8.
  return RGB(channel[0], channel[1], channel[2]);
}

}  // namespace trovela::win32
