/*
 * Loads a binary PPM into one flat array, rows from the top and three bytes per pixel, and
 * searches it for a filled shape of one colour. lowest_patch indexes the array by width and height
 * without checks, so it may only follow a load_ppm that returned true.
 */
#include "support/ppm_image.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace trovela::test {

bool Image::load_ppm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max_value = 0;
  in >> magic >> width >> height >> max_value;
  // The limit on both sides bounds the allocation below to 300,000,000 bytes.
  if (!in || magic != "P6" || max_value != 255 || width <= 0 || height <= 0 || width > 10000 ||
      height > 10000) {
    return false;
  }
  in.get();  // the single white-space byte after the header
  rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<std::size_t>(in.gcount()) == rgb.size();
}

std::optional<Image::Box> Image::lowest_patch(int r, int g, int b, int tolerance, int band) const {
  auto matches = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           3;
    return std::abs(rgb[at] - r) <= tolerance && std::abs(rgb[at + 1] - g) <= tolerance &&
           std::abs(rgb[at + 2] - b) <= tolerance;
  };
  auto row_count = [&](int y) {
    int count = 0;
    for (int x = 0; x < width; ++x) count += matches(x, y) ? 1 : 0;
    return count;
  };
  int bottom = -1;
  // Rows with a handful of matches only are anti-aliasing or text, not a filled shape.
  for (int y = height - 1; y >= 0 && bottom < 0; --y) {
    if (row_count(y) >= 8) bottom = y;
  }
  if (bottom < 0) return std::nullopt;
  // Left starts past the last column and right before the first, so the first match replaces both.
  Box box{width, bottom, -1, bottom, 0};
  // With bottom 100 and band 20 the rows 100 to 81 are looked at; a row with fewer than 8 matches
  // ends the patch sooner.
  for (int y = bottom; y >= 0 && y > bottom - band; --y) {
    if (row_count(y) < 8) break;
    for (int x = 0; x < width; ++x) {
      if (!matches(x, y)) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = y;
      ++box.count;
    }
  }
  return box;
}

}  // namespace trovela::test
