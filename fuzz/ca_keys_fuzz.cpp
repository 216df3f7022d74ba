// The reader of a stored CA file on any text: a file either yields its certificates or says why
// it cannot serve, never both and never neither; every key is a well-formed pin and every
// subject one bounded line; the reader leaves OpenSSL's error queue empty and reads the same
// text the same way twice.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ca_pin.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using trovela::fuzz::check;
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  const trovela::CaKeys found = trovela::read_ca_keys(pem);
  check(found.error.empty() != found.keys.empty(), "either certificates or a reason");
  check(ERR_peek_error() == 0, "no error left in OpenSSL's queue");
  for (const trovela::CaKey& key : found.keys) {
    check(trovela::normalize_pin(key.pin) == key.pin, "a key is a lower-case pin");
    // 200 characters at most, and "..." where cut.
    check(key.subject.size() <= 203, "a subject is bounded");
    check(key.subject.find('\n') == std::string_view::npos, "a subject is one line");
  }
  const trovela::CaKeys again = trovela::read_ca_keys(pem);
  check(again.error == found.error && again.keys.size() == found.keys.size(),
        "the same text reads the same way");
  for (std::size_t i = 0; i < found.keys.size(); ++i) {
    check(again.keys[i].pin == found.keys[i].pin && again.keys[i].is_ca == found.keys[i].is_ca &&
              again.keys[i].subject == found.keys[i].subject,
          "the same text yields the same keys");
  }
  return 0;
}
