// The readers of `ipconfig`, `ifconfig` and `hostname -I` output. Any address they yield
// begins with "192.168." and stands in the output as it was read; each is also compared with
// a plain scan for the first place where its rule matches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "network.h"

namespace {

using trovela::fuzz::check;

constexpr std::string_view kPrefix = "192.168.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The blanks at which istream extraction splits, in the classic locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t digits_at(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && is_digit(text[at + n])) ++n;
  return n;
}

// "192.168." then one to three digits, a dot and one to three digits (as many as there are,
// up to three), starting exactly at `at`.
std::optional<std::string> address_at(std::string_view text, std::size_t at) {
  if (text.substr(at, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::size_t third = at + kPrefix.size();
  const std::size_t third_digits = digits_at(text, third);
  if (third_digits < 1 || third_digits > 3) return std::nullopt;
  const std::size_t dot = third + third_digits;
  if (dot >= text.size() || text[dot] != '.') return std::nullopt;
  const std::size_t fourth_digits = std::min<std::size_t>(digits_at(text, dot + 1), 3);
  if (fourth_digits < 1) return std::nullopt;
  return std::string(text.substr(at, dot + 1 + fourth_digits - at));
}

// The first place, from the start, where `before` followed by an address stands.
std::optional<std::string> first_address_after(std::string_view text, std::string_view before) {
  for (std::size_t at = text.find(before); at != std::string_view::npos;
       at = text.find(before, at + 1)) {
    if (auto address = address_at(text, at + before.size())) return address;
  }
  return std::nullopt;
}

std::optional<std::string> first_lan_piece(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    const std::string_view piece = text.substr(at, end - at);
    if (piece.starts_with(kPrefix)) return std::string(piece);
    at = end;
  }
  return std::nullopt;
}

void check_found(const std::optional<std::string>& found, std::string_view output,
                 const std::optional<std::string>& expected) {
  if (found) {
    check(found->starts_with(kPrefix), "a found address begins with 192.168.");
    check(output.find(*found) != std::string_view::npos, "a found address stands in the output");
  }
  check(found == expected, "the reader agrees with the plain scan");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  check_found(trovela::read_ipconfig_address(output), output, first_address_after(output, ""));
  check_found(trovela::read_ifconfig_address(output), output, first_address_after(output, "inet "));
  check_found(trovela::read_hostname_i_address(output), output, first_lan_piece(output));
  return 0;
}
