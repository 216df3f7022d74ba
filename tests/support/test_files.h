// Whole-file reads and writes for tests, text cut into its lines, searched from a position and
// stripped of its white space.
#pragma once
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovela::test {

// The file's bytes; empty text when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The lines of text without their '\n'; a last line without one counts, an empty text has none.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The position of `needle` in `text` at or after `from`, as an index, or nothing.
inline std::optional<std::size_t> find_from(const std::string& text, const std::string& needle,
                                            std::size_t from = 0) {
  const auto at = text.find(needle, from);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

// The text without any white space (a PEM body compared across line breaks, a name read back).
inline std::string without_space(std::string text) {
  std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
  return text;
}

}  // namespace trovela::test
