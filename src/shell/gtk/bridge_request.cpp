// The bridge request check: parses without exceptions and checks every member's type before use.
#include "shell/gtk/bridge_request.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace trovela::gtk {

// Decides from its arguments alone whether a bridge request may run. The checks go in a fixed
// order: JSON object, secret, member types, known operation and, for relayed requests, page trust.
// The first one that fails supplies the refusal, and a pass carries just the operation's name. In
// equal_secret the size test comes first because CRYPTO_memcmp reads the same number of bytes from
// both texts.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

BridgeCheck check_bridge_request(std::string_view text, std::string_view secret,
                                 const BridgeFacts& facts) {
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and is
  // refused on the next line.
  const auto request = nlohmann::json::parse(text, nullptr, false);
  if (!request.is_object()) return BridgeRefusal{"malformed bridge request"};
  const auto given = request.find("secret");
  const auto op = request.find("op");
  const auto relay = request.find("relay");
  const auto href = request.find("href");
  if (given == request.end() || !given->is_string() ||
      !equal_secret(given->get_ref<const std::string&>(), secret)) {
    return BridgeRefusal{"bridge request refused"};
  }
  if (op == request.end() || !op->is_string() || relay == request.end() || !relay->is_boolean() ||
      href == request.end() || !href->is_string()) {
    return BridgeRefusal{"malformed bridge request"};
  }
  const auto& name = op->get_ref<const std::string&>();
  if (std::find(facts.operations.begin(), facts.operations.end(), name) == facts.operations.end()) {
    return BridgeRefusal{"no bridge operation " + name};
  }
  if (relay->get<bool>()) {
    // An unknown shown address refuses the request, and testing for it first keeps the empty
    // optional from being dereferenced.
    if (!facts.shown_uri || !is_trusted_page(*facts.shown_uri, facts.trust) ||
        !is_trusted_page(href->get_ref<const std::string&>(), facts.trust)) {
      return BridgeRefusal{"this page may not use the bridge"};
    }
  }
  return BridgeCall{name};
}

}  // namespace trovela::gtk
