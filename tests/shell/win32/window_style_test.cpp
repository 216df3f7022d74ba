// The Win32 window's styles from its settings, in and out of full screen, and the background
// colour's text.
#include "shell/win32/window_style.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trovela::test {
namespace {

using win32::parse_background_colour;
using win32::window_styles;

TEST(WindowStyles, FollowTheSettingsAndTheFullScreenState) {
  struct Case {
    const char* name;
    bool frameless, resizable, on_top, fullscreen;
    bool popup, caption, sizing_border, maximize_box, topmost;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // name                     frameless resize on_top full | popup caption border max  topmost
      {"the launcher's window",     true,  false, true,  true,   true,  false, false, false, true},
      {"launcher's, not full",      true,  false, true,  false,  true,  false, false, false, true},
      {"framed, full screen",       false, false, false, true,   true,  false, false, false, false},
      {"framed, normal",            false, false, false, false,  false, true,  false, false, false},
      {"framed, resizable",         false, true,  false, false,  false, true,  true,  true,  false},
      {"framed, resizable, full",   false, true,  true,  true,   true,  false, false, false, true},
      {"frameless, resizable",      true,  true,  false, false,  true,  false, true,  false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSettings settings;
    settings.frameless = c.frameless;
    settings.resizable = c.resizable;
    settings.on_top = c.on_top;
    const auto styles = window_styles(settings, c.fullscreen);
    EXPECT_EQ((styles.style & WS_POPUP) != 0, c.popup);
    EXPECT_EQ((styles.style & WS_CAPTION) == WS_CAPTION, c.caption);
    EXPECT_EQ((styles.style & WS_CAPTION) != 0, c.caption) << "no half caption (border only)";
    EXPECT_EQ((styles.style & WS_THICKFRAME) != 0, c.sizing_border);
    EXPECT_EQ((styles.style & WS_MAXIMIZEBOX) != 0, c.maximize_box);
    EXPECT_EQ((styles.ex_style & WS_EX_TOPMOST) != 0, c.topmost);
    // Always: a taskbar button, no state bits, and room for the web view's child window.
    EXPECT_NE(styles.ex_style & WS_EX_APPWINDOW, 0u);
    EXPECT_EQ(styles.style & (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE), 0u);
    EXPECT_NE(styles.style & WS_CLIPCHILDREN, 0u);
  }
}

TEST(BackgroundColour, ReadsHexColoursAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::optional<COLORREF>>> cases = {
      {"#f8fafc", RGB(0xf8, 0xfa, 0xfc)},
      {"#F8FAFC", RGB(0xf8, 0xfa, 0xfc)},
      {"#000000", RGB(0, 0, 0)},
      {"#fff", RGB(0xff, 0xff, 0xff)},
      {"#1a2", RGB(0x11, 0xaa, 0x22)},
      // COLORREF is 0x00BBGGRR: red must land in the low byte.
      {"#ff0000", static_cast<COLORREF>(0x000000ff)},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"f8fafc", std::nullopt},
      {"#f8fafc0", std::nullopt},
      {"#f8fa", std::nullopt},
      {"#g8fafc", std::nullopt},
      {"#f8faf ", std::nullopt},
      {"white", std::nullopt},
      {"rgb(1,2,3)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(parse_background_colour(text), expected);
  }
}

}  // namespace
}  // namespace trovela::test
