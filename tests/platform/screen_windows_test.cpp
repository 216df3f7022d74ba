// The desktop before any window, on Windows: the DPI call leaves the process DPI aware (and may
// be made again), and the screen's size is the system metrics' or nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/screen.h"

namespace trovela {
namespace {

TEST(ScreenWindows, DpiAwarenessIsSetAndSafeToRepeat) {
  make_process_dpi_aware();
  EXPECT_TRUE(IsProcessDPIAware());
  make_process_dpi_aware();
  EXPECT_TRUE(IsProcessDPIAware());
}

TEST(ScreenWindows, ScreenSizeIsThePrimaryScreensMetrics) {
  make_process_dpi_aware();
  const auto size = system_screen_size();
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) {
    EXPECT_FALSE(size);
    return;
  }
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, width);
  EXPECT_EQ(size->second, height);
}

}  // namespace
}  // namespace trovela
