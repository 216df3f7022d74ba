// The banner the entry prints first, byte for byte, for the entry's tests.
#pragma once
#include <string>

namespace trovela::test {

inline const std::string kBanner =
    "==================================================\n"
    "      \xF0\x9F\x9B\x92 Trovela Desktop Launcher\n"
    "         FULLSCREEN MODE\n"
    "==================================================\n";

}  // namespace trovela::test
