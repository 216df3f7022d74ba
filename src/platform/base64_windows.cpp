// Base64 through crypt32, the encoder that ships with every Windows.
#include <windows.h>
// (needs <windows.h> first)
#include <wincrypt.h>

#include <limits>
#include <stdexcept>

#include "platform/base64.h"

namespace trovela {

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > std::numeric_limits<DWORD>::max() / 2) {
    throw std::length_error("base64_encode: input too large");
  }
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const auto size = static_cast<DWORD>(bytes.size());
  // NOCRLF: one unbroken line, as the data URIs and PEM conversion expect.
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  if (!CryptBinaryToStringA(data, size, flags, nullptr, &length)) {
    throw std::runtime_error("CryptBinaryToStringA failed: " + std::to_string(GetLastError()));
  }
  std::string out(length, '\0');
  if (!CryptBinaryToStringA(data, size, flags, out.data(), &length)) {
    throw std::runtime_error("CryptBinaryToStringA failed: " + std::to_string(GetLastError()));
  }
  // The second call reports the length without the terminating NUL.
  out.resize(length);
  return out;
}

}  // namespace trovela
