// The reader of a stored CA file on any text: a file either yields its certificates or says why
// it cannot serve, never both and never neither; every key is a well-formed pin and every
// subject one bounded line; the reader leaves OpenSSL's error queue empty and reads the same
// text the same way twice.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ca_pin.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using trovela::fuzz::check;
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  const trovela::CaKeys found = trovela::read_ca_keys(pem);
  check(found ? !found->empty() : !found.error().empty(), "either certificates or a reason");
  check(ERR_peek_error() == 0, "no error left in OpenSSL's queue");
  const std::vector<trovela::CaKey> keys = found ? *found : std::vector<trovela::CaKey>{};
  for (const trovela::CaKey& key : keys) {
    check(trovela::normalize_pin(key.pin) == key.pin, "a key is a lower-case pin");
    // 200 characters at most, and "..." where cut.
    check(key.subject.size() <= 203, "a subject is bounded");
    check(key.subject.find('\n') == std::string_view::npos, "a subject is one line");
  }
  const trovela::CaKeys again = trovela::read_ca_keys(pem);
  check(again.ok() == found.ok(), "the same text reads the same way");
  check(found || again.error() == found.error(), "the same text fails the same way");
  const std::vector<trovela::CaKey> keys_again = again ? *again : std::vector<trovela::CaKey>{};
  check(keys_again.size() == keys.size(), "the same text yields as many keys");
  for (std::size_t i = 0; i < keys.size() && i < keys_again.size(); ++i) {
    check(keys_again[i].pin == keys[i].pin && keys_again[i].is_ca == keys[i].is_ca &&
              keys_again[i].subject == keys[i].subject,
          "the same text yields the same keys");
  }
  return 0;
}
