// The certificate recognition rule and the DER-to-PEM text. The PEM text of any body is ASCII,
// framed by the header and footer lines, cut into Base64 lines of 64 characters (the last one
// 1 to 64), decodes back to the very body, and passes the recognition rule itself, so a file
// just stored always passes its later check.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certificate.h"
#include "check.h"
#include "network.h"

namespace {

using trovela::fuzz::check;

constexpr std::string_view kHeader = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kFooter = "-----END CERTIFICATE-----\n";
constexpr std::string_view kMarker = "-----BEGIN CERTIFICATE-----";

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// OpenSSL's streaming decoder, which reads line-broken Base64 and strips the padding.
std::string base64_decode(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      &EVP_ENCODE_CTX_free);
  check(ctx != nullptr, "EVP_ENCODE_CTX_new");
  std::vector<unsigned char> out(text.size() + 80);
  int written = 0;
  int tail = 0;
  EVP_DecodeInit(ctx.get());
  check(EVP_DecodeUpdate(ctx.get(), out.data(), &written,
                         reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) >= 0,
        "the PEM body is Base64 that OpenSSL reads");
  check(EVP_DecodeFinal(ctx.get(), out.data() + written, &tail) == 1,
        "the PEM body ends as whole Base64");
  return std::string(reinterpret_cast<const char*>(out.data()),
                     static_cast<std::size_t>(written + tail));
}

void check_pem(std::string_view body) {
  const std::string pem = trovela::CertificateManager::_to_pem(body);
  check(trovela::fuzz::is_ascii(pem), "the PEM text is ASCII");
  check(pem.size() >= kHeader.size() + kFooter.size() && pem.starts_with(kHeader) &&
            pem.ends_with(kFooter),
        "the PEM text is framed by its header and footer lines");
  const std::string_view lines =
      std::string_view(pem).substr(kHeader.size(), pem.size() - kHeader.size() - kFooter.size());
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at);
    check(end != std::string_view::npos, "every Base64 line ends with a line feed");
    const std::size_t length = end - at;
    check(length >= 1 && length <= 64, "Base64 lines hold 1 to 64 characters");
    check(length == 64 || end + 1 == lines.size(), "only the last Base64 line is short");
    for (std::size_t i = at; i < end; ++i) check(is_base64_char(lines[i]), "Base64 alphabet");
    at = end + 1;
  }
  check(body.empty() == lines.empty(), "a body gives Base64 lines, an empty one none");
  check(base64_decode(lines) == body, "the PEM text decodes back to the body");
  check(trovela::is_certificate_body(pem), "the PEM text passes the recognition rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool recognised = trovela::is_certificate_body(body);
  // What decides is found in the body itself: the marker anywhere, or the first two bytes.
  check(!recognised || trovela::is_certificate_body(std::string(body) + "\n-----END"),
        "a recognised body stays recognised with bytes after it");
  const std::size_t half = body.size() / 2;
  check(trovela::is_certificate_body(std::string(body.substr(0, half)) + std::string(kMarker) +
                                     std::string(body.substr(half))),
        "a body holding the marker is recognised");
  if (body.size() >= 2 && body[0] == '\x30' && body[1] == '\x82') {
    check(recognised, "a body beginning 0x30 0x82 is recognised");
  }
  check_pem(body);
  return 0;
}
