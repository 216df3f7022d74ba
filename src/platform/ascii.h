// Letter case of ASCII text, the same in every locale (names of systems, schemes, host names,
// header words).
#pragma once
#include <string>
#include <string_view>

namespace trovela {

// text with A-Z made a-z; every other byte, UTF-8 ones included, kept as it is.
std::string ascii_lower(std::string_view text);

}  // namespace trovela
