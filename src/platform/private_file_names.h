// The names of the private-file store's temporary files, shared by its implementations:
// ".{name}.{writer's process id}.{sequence}.tmp".
#pragma once
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trovela {

// The private files read back are a few lines; far more is not ours.
inline constexpr std::size_t kMaxPrivateFile = std::size_t{1} << 20;

inline std::string private_temp_name(const std::string& name, unsigned long long pid,
                                     unsigned sequence) {
  return "." + name + "." + std::to_string(pid) + "." + std::to_string(sequence) + ".tmp";
}

struct PrivateTempName {
  std::string_view name;  // of the file being written
  unsigned long long pid = 0;
};

// The parts of a temporary file's name, or nothing for any other name.
inline std::optional<PrivateTempName> parse_private_temp_name(std::string_view entry) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kMaxDigits = 10;
  if (entry.size() < 1 + kSuffix.size() || entry.front() != '.' || !entry.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view rest = entry.substr(1, entry.size() - 1 - kSuffix.size());
  // Two runs of 1 to 10 digits from the end, each after a dot.
  unsigned long long numbers[2] = {0, 0};
  for (unsigned long long& number : numbers) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(dot + 1);
    if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  return PrivateTempName{rest, numbers[1]};
}

}  // namespace trovela
