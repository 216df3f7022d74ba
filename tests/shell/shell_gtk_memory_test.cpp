// What the window process keeps out of its memory while a page shows: no GL driver (the web
// process paints, the window only copies its images), and glibc's fixed trim threshold handed
// to the WebKit processes it starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/fixtures/window_harness.h"

namespace trovela::test {
namespace {

// The files this process maps whose path holds any of the given parts, one a line.
std::string mapped_files_with(const std::vector<std::string>& parts) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::ostringstream found;
  while (std::getline(maps, line)) {
    for (const auto& part : parts) {
      if (line.find(part) != std::string::npos) {
        const auto path = line.find('/');
        found << (path == std::string::npos ? line : line.substr(path)) << '\n';
        break;
      }
    }
  }
  return found.str();
}

TEST(ShellMemory, WhileAPageShowsTheWindowProcessHoldsNoGlDriver) {
  run_window(test_settings(fixture_page("index.html")), no_bridge(), [&](Window& window) {
    ASSERT_TRUE(page_holds(window, "document.readyState === 'complete'"));
    // Mesa's drivers live in a dri/ folder and pull in LLVM; other vendors' EGL libraries are
    // named libEGL_<vendor>. None of them belongs in the window process.
    EXPECT_EQ(mapped_files_with({"/dri/", "libEGL_", "libLLVM"}), "");
    // The empty driver list was this process's alone: the web processes it starts next find
    // their driver as usual.
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    const char* trim = std::getenv("MALLOC_TRIM_THRESHOLD_");
    ASSERT_NE(trim, nullptr);
    EXPECT_EQ(std::string(trim), "131072");
  });
}

}  // namespace
}  // namespace trovela::test
