// Paths and the program's text: every text of the program is UTF-8, and a path becomes text,
// or text a path, only as UTF-8. A narrow `std::string` handed to a file stream or to
// `std::filesystem::path` means the ANSI code page on Windows, which cannot name every folder
// a user's profile may have (`C:\Users\Касса`), so such conversions go through char8_t here.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace trovela {

// The path named by UTF-8 text (on POSIX the same bytes).
inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return {std::u8string(utf8.begin(), utf8.end())};
}

// The path's name as UTF-8 text (on POSIX the same bytes).
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace trovela
