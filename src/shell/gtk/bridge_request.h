// The check of one bridge request: JSON text, the window's secret and what the window knows of
// its pages in, the operation to run or the reason to refuse out. Pure: no window, no GTK.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/gtk/page_trust.h"

namespace trovela::gtk {

// What the window knows when a request arrives: the operations it serves, the pages it trusts,
// and the address of the document it shows (none when WebKit reports none).
struct BridgeFacts {
  const std::vector<std::string>& operations;
  const PageTrust& trust;
  std::optional<std::string> shown_uri;
};

// A request that passed: the operation to run.
struct BridgeCall {
  std::string operation;
};

// A request that did not: the text the page's Promise is rejected with.
struct BridgeRefusal {
  std::string reason;
};

using BridgeCheck = std::variant<BridgeCall, BridgeRefusal>;

// A request is the JSON object {secret, op, relay, href}. Only our own launcher-world script
// knows the secret; a relayed request (page script asking through the document) is served only
// while both the launcher world's view of the document address (href) and the shown address are
// trusted pages. The secret is compared in constant time and checked before anything else, so a
// page that lacks it learns nothing about the rest.
BridgeCheck check_bridge_request(std::string_view text, std::string_view secret,
                                 const BridgeFacts& facts);

// Constant-time equality of two secrets of any length.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace trovela::gtk
