// The bridge request check on any bytes: it never throws or crashes, it serves only a request
// that carries the window's secret and names one of its operations, and without a shown address
// it serves no relayed request. The facts are fixed: a local page directory and a server.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "shell/gtk/bridge_request.h"

namespace {

const std::string kSecret = "00112233445566778899aabbccddeeff0011223344556677";
const std::vector<std::string> kOperations = {"get_status", "close_app", "reload"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using trovela::fuzz::check;
  using namespace trovela::gtk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const PageTrust trust{"/opt/trovela/ui", ServerOrigin{"192.168.77.10", 443}};

  const BridgeCheck shown = check_bridge_request(
      text, kSecret, BridgeFacts{kOperations, trust, "file:///opt/trovela/ui/setup.html"});
  const BridgeCheck unshown =
      check_bridge_request(text, kSecret, BridgeFacts{kOperations, trust, std::nullopt});

  for (const BridgeCheck* result : {&shown, &unshown}) {
    if (const auto* refusal = std::get_if<BridgeRefusal>(result)) {
      check(!refusal->reason.empty(), "a refusal says why");
      continue;
    }
    const auto request = nlohmann::json::parse(text, nullptr, false);
    check(request.is_object(), "only an object is served");
    check(request.value("secret", std::string()) == kSecret, "only the secret is served");
    const std::string& operation = std::get<BridgeCall>(*result).operation;
    check(request.value("op", std::string()) == operation, "the operation is the one asked for");
    bool known = false;
    for (const auto& name : kOperations) known = known || name == operation;
    check(known, "only a known operation is served");
  }
  if (std::holds_alternative<BridgeCall>(unshown)) {
    const auto request = nlohmann::json::parse(text, nullptr, false);
    check(request.value("relay", true) == false, "no relay is served without a shown page");
  }
  // The shown address only ever widens what is served, never changes the operation.
  if (const auto* call = std::get_if<BridgeCall>(&unshown)) {
    check(std::holds_alternative<BridgeCall>(shown) &&
              std::get<BridgeCall>(shown).operation == call->operation,
          "a trusted shown page serves what no shown page serves");
  }
  return 0;
}
