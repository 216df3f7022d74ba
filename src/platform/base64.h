// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), from libcrypto.
#pragma once
#include <string>
#include <string_view>

namespace trovela {

std::string base64_encode(std::string_view bytes);

}  // namespace trovela
