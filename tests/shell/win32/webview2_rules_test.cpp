// The web view's rules: addresses and origins, where the top document and frames may go, new
// windows, the bridge's origin and secret checks, and the bound on bringing web processes back.
#include "shell/win32/webview2_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovela::win32 {
namespace {

using namespace std::chrono_literals;

TEST(WebViewRules, ReadsTheOriginOfAnAddress) {
  struct Row {
    const char* url;
    std::optional<Origin> origin;
  };
  // Without a port the scheme supplies it, 443 for https and 80 for http. A written port must lie
  // between 1 and 65535, so 0, 65536 and a colon with nothing after it are refused instead of
  // falling back to the default.
  const Row rows[] = {
      {"https://192.168.77.20/app", Origin{"https", "192.168.77.20", 443}},
      {"HTTPS://Till.Example:8443/?x#y", Origin{"https", "till.example", 8443}},
      {"https://[fe80::1]:444/", Origin{"https", "[fe80::1]", 444}},
      {"http://192.168.77.20", Origin{"http", "192.168.77.20", 80}},
      {"https://user@192.168.77.20/", std::nullopt},  // user information hides the host
      {"https://192.168.77.20:0/", std::nullopt},
      {"https://192.168.77.20:65536/", std::nullopt},
      {"https://192.168.77.20:/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:192.168.77.20", std::nullopt},
      {"file:///C:/ui/setup.html", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(parse_origin(row.url), row.origin);
  }
  // server_origin takes a host with an optional port, not a full address: https is added by the
  // function, and anything after the host, such as /x, makes the result empty.
  EXPECT_EQ(server_origin("192.168.77.20"), (Origin{"https", "192.168.77.20", 443}));
  EXPECT_EQ(server_origin("192.168.77.20:8443"), (Origin{"https", "192.168.77.20", 8443}));
  EXPECT_EQ(server_origin("192.168.77.20/x"), std::nullopt);
}

// Frames get everything that the top document gets, plus about:blank and about:srcdoc, which pages
// use for frames that they fill themselves.
TEST(WebViewRules, TheTopDocumentGoesToHttpsAloneAndFramesAlsoToBlankDocuments) {
  struct Row {
    const char* url;
    bool top;
    bool frame;
  };
  // Matching has to be on the whole scheme: the blob: address contains an https address and is
  // refused all the same, and about:version shows that about: isn't open in general.
  const Row rows[] = {
      {"https://192.168.77.20/", true, true},
      {"https://ui.trovela.example/setup.html", true, true},
      {"http://192.168.77.20/", false, false},
      {"file:///C:/Windows/win.ini", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"javascript:void(0)", false, false},
      {"blob:https://192.168.77.20/1234", false, false},
      {"ms-settings:network", false, false},
      {"edge://settings", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"about:version", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(top_navigation_allowed(row.url), row.top);
    EXPECT_EQ(frame_navigation_allowed(row.url), row.frame);
  }
  // Both conditions are needed: the second line takes away the user's action and the third the
  // allowed address, and either one alone is enough to refuse.
  EXPECT_TRUE(may_open_in_place("https://192.168.77.20/help", true));
  EXPECT_FALSE(may_open_in_place("https://192.168.77.20/help", false));
  EXPECT_FALSE(may_open_in_place("file:///C:/", true));
}

// Maps a file on disk to its address under the local pages' host, and gives nothing for a path
// that isn't inside the pages folder.
TEST(WebViewRules, ServesOnlyThePagesFolderUnderTheLocalPagesHost) {
  const std::wstring folder = L"C:\\Program Files\\Trovela\\ui";
  struct Row {
    const wchar_t* path;
    std::optional<std::string> address;
  };
  // Paths are resolved before they are compared: ui\.\splash.html stays inside, ui\..\trovela.exe
  // ends up outside. The uix row starts with the same letters as the folder, so a bare prefix test
  // would let it in. In a b#c?.html the space, # and ? are percent-encoded, because a raw # would
  // begin a fragment and a raw ? a query.
  const Row rows[] = {
      {L"C:\\Program Files\\Trovela\\ui\\setup.html", "https://ui.trovela.example/setup.html"},
      {L"C:\\Program Files\\Trovela\\ui\\assets\\logo.png",
       "https://ui.trovela.example/assets/logo.png"},
      {L"C:\\Program Files\\Trovela\\ui\\.\\splash.html", "https://ui.trovela.example/splash.html"},
      {L"C:\\Program Files\\Trovela\\ui\\a b#c?.html",
       "https://ui.trovela.example/a%20b%23c%3F.html"},
      {L"C:\\Program Files\\Trovela\\ui\\..\\trovela.exe", std::nullopt},
      {L"C:\\Program Files\\Trovela\\uix\\setup.html", std::nullopt},
      {L"C:\\Windows\\win.ini", std::nullopt},
      {L"C:\\Program Files\\Trovela\\ui", std::nullopt},
      {L"", std::nullopt},
  };
  for (const Row& row : rows) {
    // A trace message is narrow text, so the wide path is turned into printable form first.
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.path)));
    EXPECT_EQ(local_page_address(folder, row.path), row.address);
  }
  EXPECT_EQ(local_page_address(L"", L"C:\\ui\\setup.html"), std::nullopt);
}

// Decides which keys are kept from the browser. A swallowed key does nothing in the web view, so
// editing keys and plain typing must come out false.
TEST(WebViewRules, SwallowsTheBrowsersOwnKeysAndLeavesTyping) {
  struct Row {
    // The initializers in the rows give the key code, then Ctrl, Alt and Shift; those left out are
    // false. So {0x25, false, true} is Alt+Left, which goes back in history, while {0x25} alone
    // just moves the caret.
    KeyPress key;
    bool swallowed;
    // Differs from the column before it in two rows, F12 and Ctrl+Shift+I, which open the
    // developer tools and are let through in debug mode.
    bool swallowed_in_debug;
  };
  const Row rows[] = {
      {{0x74}, true, true},                     // F5
      {{'R', true}, true, true},                // Ctrl+R
      {{0x25, false, true}, true, true},        // Alt+Left
      {{0xA6}, true, true},                     // the keyboard's back key
      {{'P', true}, true, true},                // Ctrl+P: printing is the page's
      {{0x7B}, true, false},                    // F12
      {{'I', true, false, true}, true, false},  // Ctrl+Shift+I
      {{'C', true}, false, false},              // Ctrl+C copies
      {{'V', true}, false, false},              // Ctrl+V pastes
      {{'A'}, false, false},                    // typing
      {{0x25}, false, false},                   // Left moves the caret
      {{0x0D}, false, false},                   // Enter
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key.virtual_key);
    EXPECT_EQ(is_swallowed_key(row.key, false), row.swallowed);
    EXPECT_EQ(is_swallowed_key(row.key, true), row.swallowed_in_debug);
  }
  // The print request is recognised by its exact shape: id and op must both be print, and an
  // additional member such as a secret makes it an ordinary message.
  EXPECT_TRUE(is_print_request(R"({"id":"print","op":"print"})"));
  EXPECT_FALSE(is_print_request(R"({"id":"print","op":"print","secret":"x"})"));
  EXPECT_FALSE(is_print_request(R"({"id":"1","op":"print"})"));
  EXPECT_FALSE(is_print_request("print"));
}

// The whole origin counts: the right host with port 8443 or with http is still other, and so is a
// host that merely begins with the local pages' name. Local pages have two hosts, ui and shell.
TEST(WebViewRules, TellsTheSendersOfBridgeMessagesApart) {
  const auto server = server_origin("192.168.77.20");
  EXPECT_EQ(sender_of("https://ui.trovela.example/setup.html", server), Sender::local_pages);
  EXPECT_EQ(sender_of("https://192.168.77.20/app", server), Sender::trusted_server);
  EXPECT_EQ(sender_of("https://192.168.77.20:8443/app", server), Sender::other);
  EXPECT_EQ(sender_of("http://192.168.77.20/app", server), Sender::other);
  EXPECT_EQ(sender_of("https://192.168.77.21/app", server), Sender::other);
  EXPECT_EQ(sender_of("https://ui.trovela.example:444/", server), Sender::other);
  // While no server is trusted, the address that counted as the trusted server above is a stranger
  // like any other.
  EXPECT_EQ(sender_of("https://192.168.77.20/app", std::nullopt), Sender::other);
  EXPECT_EQ(sender_of("https://ui.trovela.example.evil/", server), Sender::other);
  EXPECT_EQ(sender_of("https://shell.trovela.example/offline.html", server), Sender::local_pages);
}

// Runs a message through the checks of form, operation, secret and sender. The refusal's reason is
// compared too, so a row can't pass by being refused on some other ground.
TEST(WebViewRules, ChecksTheOriginAndTheSecretOfEachBridgeMessage) {
  // The operations that exist in this test. The secret opens go_back to a foreign page but not
  // get_setup_state, so being on this list doesn't make an operation available to the bar.
  const std::vector<std::string> operations = {"get_setup_state", "go_back", "close"};
  const std::string secret = "s3cr3t-s3cr3t-s3cr3t";
  struct Row {
    const char* what;
    std::string text;
    Sender sender;
    std::optional<std::string> operation;  // the call made, or nothing for a refusal
    const char* reason;
  };
  // A secret that is present must be right, even where none is needed: the trusted server may call
  // close without one, yet the same call with a wrong one is refused. A secret that is a number
  // instead of text is refused in the same way.
  const Row rows[] = {
      {"a local page", R"({"id":"1","op":"get_setup_state"})", Sender::local_pages,
       "get_setup_state", ""},
      {"the trusted server", R"({"id":"1","op":"close"})", Sender::trusted_server, "close", ""},
      {"another origin without the secret", R"({"id":"1","op":"go_back"})", Sender::other,
       std::nullopt, "this page may not use the bridge"},
      {"the bar's window command anywhere",
       R"({"id":"1","op":"go_back","secret":")" + secret + R"("})", Sender::other, "go_back", ""},
      {"the bar's secret asks for no more than window commands",
       R"({"id":"1","op":"get_setup_state","secret":")" + secret + R"("})", Sender::other,
       std::nullopt, "this page may not use the bridge"},
      {"a wrong secret, even from a trusted page", R"({"id":"1","op":"close","secret":"nope"})",
       Sender::trusted_server, std::nullopt, "bridge request refused"},
      {"a secret that is no text", R"({"id":"1","op":"close","secret":1})", Sender::local_pages,
       std::nullopt, "bridge request refused"},
      {"an unknown operation", R"({"id":"1","op":"format_disk"})", Sender::local_pages,
       std::nullopt, "no bridge operation format_disk"},
      {"arguments", R"({"id":"1","op":"close","args":[1]})", Sender::local_pages, std::nullopt,
       "malformed bridge request"},
      {"no id", R"({"op":"close"})", Sender::local_pages, std::nullopt, "malformed bridge request"},
      {"not JSON", "close", Sender::local_pages, std::nullopt, "malformed bridge request"},
      {"not an object", R"(["close"])", Sender::local_pages, std::nullopt,
       "malformed bridge request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const BridgeDecision decision = check_bridge_message(row.text, row.sender, secret, operations);
    if (row.operation) {
      // The streamed reason is evaluated only when the assertion fails, which is when the decision
      // holds a denial. Evaluated on success, std::get would throw.
      ASSERT_TRUE(std::holds_alternative<BridgeAsk>(decision))
          << std::get<BridgeDenial>(decision).reason;
      EXPECT_EQ(std::get<BridgeAsk>(decision).operation, *row.operation);
      EXPECT_EQ(std::get<BridgeAsk>(decision).id, "1");
    } else {
      // Has to be an ASSERT, since the std::get below throws if the message was let through.
      ASSERT_TRUE(std::holds_alternative<BridgeDenial>(decision));
      EXPECT_EQ(std::get<BridgeDenial>(decision).reason, row.reason);
    }
  }
}

// A result is put in as JSON, unquoted: {"a":1} stays an object and null stays null. An error is
// plain text and becomes a JSON string, so its quotation marks are escaped. The caller must
// therefore pass valid JSON for a success.
TEST(WebViewRules, AnswersCarryTheIdAndTheResultOrTheError) {
  EXPECT_EQ(bridge_answer("7", true, R"({"a":1})"), R"({"id":"7","ok":true,"result":{"a":1}})");
  EXPECT_EQ(bridge_answer("7", true, "null"), R"({"id":"7","ok":true,"result":null})");
  EXPECT_EQ(bridge_answer("7", false, "it \"broke\""),
            R"({"id":"7","ok":false,"error":"it \"broke\""})");
}

// Time is passed in to next, so the test can move through pauses and windows without waiting.
TEST(WebViewRules, BringsFailedProcessesBackWithAGrowingPauseUpToABoundPerKind) {
  ProcessRecovery recovery;
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < ProcessRecovery::kMaxRecoveries; ++i) {
    // The failures are one second apart and each try is granted, up to kMaxRecoveries of them. The
    // ASSERT guards the dereference of the pause below.
    const auto pause = recovery.next(ProcessKind::render, start + std::chrono::seconds(i));
    ASSERT_TRUE(pause) << "recovery " << i;
    pauses.push_back(*pause);
  }
  EXPECT_EQ(pauses.front(), ProcessRecovery::kFirstRecoveryPause);
  // Strictly greater: two equal pauses in a row would fail, so the pause must not reach its
  // ceiling before the last of these tries.
  for (std::size_t i = 1; i < pauses.size(); ++i) EXPECT_GT(pauses[i], pauses[i - 1]);
  // Past the bound: no more tries for this kind, while another kind has its own bound.
  EXPECT_FALSE(recovery.next(ProcessKind::render, start + 10s));
  EXPECT_EQ(recovery.next(ProcessKind::gpu, start + 10s), ProcessRecovery::kFirstRecoveryPause);
  // Once the old failures are out of the window, the kind is brought back again.
  EXPECT_EQ(recovery.next(ProcessKind::render, start + ProcessRecovery::kRecoveryWindow + 10s),
            ProcessRecovery::kFirstRecoveryPause);
  // The pause never grows past its longest.
  ProcessRecovery many;
  std::optional<std::chrono::milliseconds> last;
  // All the failures come at the same moment, which keeps them in one window and brings the pause
  // to the longest that the bound allows.
  for (int i = 0; i < ProcessRecovery::kMaxRecoveries; ++i) {
    last = many.next(ProcessKind::browser, start);
  }
  EXPECT_LE(*last, ProcessRecovery::kLongestRecoveryPause);
}

}  // namespace
}  // namespace trovela::win32
