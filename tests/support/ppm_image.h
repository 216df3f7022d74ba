// An RGB picture read from a PPM file (the end-to-end tests' screenshots, converted), and the
// patches of one colour in it.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace trovela::test {

// An RGB image read from a PPM (P6) file.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  bool load_ppm(const std::filesystem::path& path);
  struct Box {
    int left, top, right, bottom;  // inclusive
    int count;
  };
  // The bounding box of the pixels whose colour lies within `tolerance` of (r, g, b) per
  // channel, in the lowest band of such pixels no taller than `band` rows; nothing if none.
  std::optional<Box> lowest_patch(int r, int g, int b, int tolerance, int band) const;
};

}  // namespace trovela::test
