// The @page size descriptor, read by hand: lengths with absolute units, the usual paper names,
// and an orientation.
#include "shell/gtk/page_size.h"

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace trovela::gtk {
namespace {

// Applies to each side on its own: exactly 1000 mm passes, anything above is refused.
constexpr double kLargestMm = 1000;

// Lower-cases every word, so the later comparisons with lower-case names and units are exact.
// Blank text gives no words, which parse_page_size answers with nothing.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    std::size_t end = at;
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0) ++end;
    if (end > at) out.push_back(ascii_lower(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

// "80mm", "3.5in", "400px": millimetres; nothing for anything else.
std::optional<double> length_mm(const std::string& word) {
  static constexpr std::array<std::pair<std::string_view, double>, 7> kUnits{{
      {"mm", 1.0},
      {"cm", 10.0},
      {"q", 0.25},
      {"in", 25.4},
      {"pt", 25.4 / 72},
      {"pc", 25.4 / 6},
      {"px", 25.4 / 96},
  }};
  // No unit is the ending of another, so at most one matches and the order of the table is free.
  for (const auto& [unit, factor] : kUnits) {
    // A unit with no number before it, such as "mm", is not a length.
    if (word.size() <= unit.size() || !word.ends_with(unit)) continue;
    const std::string_view number(word.data(), word.size() - unit.size());
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The number must fill all the text before the unit: "8x0mm" stops at the x and is refused.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    const double mm = value * factor;
    // Written as a negation so that NaN, which from_chars accepts as "nan", fails too; infinity
    // fails the upper bound.
    if (!(mm > 0) || mm > kLargestMm) return std::nullopt;
    return mm;
  }
  return std::nullopt;
}

// Portrait sizes of the named papers of CSS.
std::optional<PageSize> named_paper(const std::string& word) {
  static constexpr std::array<std::pair<std::string_view, PageSize>, 11> kPapers{{
      {"a5", {148, 210}},
      {"a4", {210, 297}},
      {"a3", {297, 420}},
      {"b5", {176, 250}},
      {"b4", {250, 353}},
      {"jis-b5", {182, 257}},
      {"jis-b4", {257, 364}},
      {"letter", {215.9, 279.4}},
      {"legal", {215.9, 355.6}},
      {"ledger", {279.4, 431.8}},
      {"a6", {105, 148}},
  }};
  for (const auto& [name, size] : kPapers) {
    if (word == name) return size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PageSize> parse_page_size(std::string_view size) {
  std::vector<std::string> parts = words(size);
  std::optional<bool> landscape;
  std::vector<std::string> rest;
  for (const std::string& part : parts) {
    if (part == "portrait" || part == "landscape") {
      // The same orientation given twice is refused as well.
      if (landscape) return std::nullopt;  // two orientations
      landscape = part == "landscape";
    } else {
      rest.push_back(part);
    }
  }
  std::optional<PageSize> found;
  if (rest.size() == 1) {
    // An orientation may stand before or after the paper's name, as it has already been taken out
    // of rest.
    if (const auto paper = named_paper(rest[0])) {
      found = paper;
    } else if (const auto side = length_mm(rest[0]); side && !landscape) {
      // One length gives a square: "80mm" is 80 by 80. With an orientation beside it, nothing is
      // found.
      found = PageSize{*side, *side};
    }
  } else if (rest.size() == 2 && !landscape) {
    const auto width = length_mm(rest[0]);
    const auto height = length_mm(rest[1]);
    if (width && height) found = PageSize{*width, *height};
  }
  if (!found) return std::nullopt;
  // Only a named paper gets here with an orientation, and the table holds portrait sizes: "a5
  // landscape" turns 148 by 210 into 210 by 148.
  if (landscape && *landscape) std::swap(found->width_mm, found->height_mm);
  return found;
}

}  // namespace trovela::gtk
