// The bridge request check without a window: the secret, the request's shape, the operation
// names, and the relay's two trusted addresses.
#include "shell/gtk/bridge_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trovela::gtk {
namespace {

// Must match the secret that outcome() hands to the check; the rows below vary it. Its 48
// characters become 47 in the "shorter secret" row through substr(1).
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef";
// The operation list given to the check. A name outside it, such as format_disk, is refused with
// that name in the text, even when the secret is right.
const std::vector<std::string> kOperations = {"get_status", "close_app"};
const std::string kLocalPage = "file:///opt/trovela/ui/setup.html";
const std::string kServerPage = "https://192.168.77.10/app";
const std::string kForeignPage = "https://elsewhere.example/";

// The server is trusted by host and port together. kServerPage names no port, so it counts as 443,
// the https default, and matches this origin.
PageTrust trust() { return PageTrust{"/opt/trovela/ui", ServerOrigin{"192.168.77.10", 443}}; }

// Builds a well-formed request, with quoting left to the JSON library. Requests with missing
// members, wrong types or invalid UTF-8 are written out by hand in the tests, since dump() throws
// on bytes that are not UTF-8.
std::string request(const std::string& op, bool relay, const std::string& href,
                    const std::string& secret = kSecret) {
  return nlohmann::json{{"secret", secret}, {"op", op}, {"relay", relay}, {"href", href}}.dump();
}

// The refusal's text, or "call <operation>" for a request that passes.
std::string outcome(const std::string& text, const std::optional<std::string>& shown) {
  // Kept in a named local so that it outlives the check, whether or not facts merely refers to it.
  const PageTrust pages = trust();
  const BridgeFacts facts{kOperations, pages, shown};
  const BridgeCheck check = check_bridge_request(text, kSecret, facts);
  // get_if gives null when the check holds a refusal, and std::get then reads it. Both outcomes
  // become one string, so a single table can cover them.
  if (const auto* call = std::get_if<BridgeCall>(&check)) return "call " + call->operation;
  return std::get<BridgeRefusal>(check).reason;
}

TEST(BridgeRequest, SecretShapeAndOperation) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // As long as kSecret, so this row differs in content and not in length.
  const std::string wrong(kSecret.size(), '0');
  // The expected texts fix the order of the checks: text that does not parse to an object is
  // malformed, then the secret is compared, then the member types, then the operation name.
  const Case cases[] = {
      {"direct call", request("get_status", false, kForeignPage), "call get_status"},
      {"unknown operation", request("format_disk", false, kLocalPage),
       "no bridge operation format_disk"},
      {"wrong secret", request("get_status", false, kLocalPage, wrong), "bridge request refused"},
      {"shorter secret", request("get_status", false, kLocalPage, kSecret.substr(1)),
       "bridge request refused"},
      {"empty secret", request("get_status", false, kLocalPage, ""), "bridge request refused"},
      {"no secret", R"({"op":"get_status","relay":false,"href":""})", "bridge request refused"},
      {"secret a number", R"({"secret":1,"op":"get_status","relay":false,"href":""})",
       "bridge request refused"},
      // The secret comes first: a page without it learns nothing of the other members.
      {"bad shape, no secret", R"({"op":7})", "bridge request refused"},
      {"op a number", R"({"secret":")" + kSecret + R"(","op":1,"relay":false,"href":""})",
       "malformed bridge request"},
      {"relay a string",
       R"({"secret":")" + kSecret + R"(","op":"get_status","relay":"no","href":""})",
       "malformed bridge request"},
      {"no href", R"({"secret":")" + kSecret + R"(","op":"get_status","relay":false})",
       "malformed bridge request"},
      {"not JSON", "{secret:", "malformed bridge request"},
      {"an array", "[1,2]", "malformed bridge request"},
      {"a string", R"("get_status")", "malformed bridge request"},
      {"empty text", "", "malformed bridge request"},
      {"not UTF-8", "{\"secret\":\"\xff\"}", "malformed bridge request"},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.text, kLocalPage), c.expected);
  }
}

// A relayed request passes only while both the shown address and the page's own view of it
// are trusted pages.
TEST(BridgeRequest, RelayNeedsBothAddressesTrusted) {
  struct Case {
    const char* what;
    // nullopt stands for a window that shows no address, which is refused even when href is a
    // local page.
    std::optional<std::string> shown;
    std::string href;
    bool served;
  };
  // Two rows pair one trusted address with a foreign one, once on each side, so a check that
  // looked at only one of them would fail here.
  const Case cases[] = {
      {"local page", kLocalPage, kLocalPage, true},
      {"server page", kServerPage, kServerPage, true},
      {"foreign page shown", kForeignPage, kLocalPage, false},
      {"foreign href", kServerPage, kForeignPage, false},
      {"nothing shown", std::nullopt, kLocalPage, false},
      {"plain http of the server", "http://192.168.77.10/app", "http://192.168.77.10/app", false},
      {"local file outside the pages", "file:///etc/passwd", "file:///etc/passwd", false},
      {"empty href", kLocalPage, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Secret, shape and operation are valid in each row, which leaves the addresses as the only
    // ground for refusal.
    EXPECT_EQ(outcome(request("close_app", true, c.href), c.shown),
              c.served ? "call close_app" : "this page may not use the bridge");
  }
  // A direct call from the launcher world needs neither.
  EXPECT_EQ(outcome(request("close_app", false, kForeignPage), kForeignPage), "call close_app");
}

// The last case needs the explicit length 3: the strings differ only after a NUL byte, and a
// comparison that stopped there would see "a" twice and call them equal.
TEST(BridgeRequest, EqualSecret) {
  EXPECT_TRUE(equal_secret(kSecret, kSecret));
  EXPECT_TRUE(equal_secret("", ""));
  EXPECT_FALSE(equal_secret(kSecret, kSecret + "0"));
  EXPECT_FALSE(equal_secret("abc", "abd"));
  EXPECT_FALSE(equal_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace trovela::gtk
