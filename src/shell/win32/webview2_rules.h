// The web view's pure rules on Windows: which addresses the top document and its frames may go
// to, which documents reach the bridge and with what, and how often a failed web process is
// brought back. No window and no SDK here, so every rule is tested on its own.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trovela::win32 {

// The host under which the local pages are served (a reserved .example name, so it is never a
// real host): https://ui.trovela.example/<page>.
inline constexpr const char* kLocalPagesHost = "ui.trovela.example";
// The host of the pages the shell makes itself (the offline page).
inline constexpr const char* kShellPagesHost = "shell.trovela.example";

// scheme://host:port of an absolute address, lower-cased, the port made explicit (443 for
// https, 80 for http); nothing for text that is not such an address (no scheme, no host, user
// information, a bad port).
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> parse_origin(std::string_view url);

// "host" or "host:port" as trust_server names the server; its origin (https).
std::optional<Origin> server_origin(std::string_view host_and_port);

// A local page's file-system path as its address under the local pages' host, when it lies in
// the pages' folder (the first page's folder); nothing for a path outside it, "..", or none.
std::optional<std::string> local_page_address(const std::wstring& pages_folder,
                                              const std::wstring& path);

// The top document goes only to https addresses (the local pages are https too); every other
// scheme (file:, http:, data:, javascript:, blob:, custom schemes) is cancelled. An allow-list:
// a scheme nobody thought of is refused.
bool top_navigation_allowed(std::string_view url);
// A frame may also show about:blank and about:srcdoc, which carry no address of their own.
bool frame_navigation_allowed(std::string_view url);

// A link meant for a new window opens in place when a user's click asked for it and the top
// document may go there; otherwise it is dropped.
bool may_open_in_place(std::string_view url, bool user_initiated);

// Who sent a bridge message, as far as the shell can tell from its source document.
enum class Sender { local_pages, trusted_server, other };
Sender sender_of(std::string_view source_url, const std::optional<Origin>& server);

// A bridge message is {"id": string, "op": string, "secret": string (optional)}. The secret,
// when present, must be the window's (compared in constant time); a message with the right
// secret came from the launcher's own script and may ask for the bar's window commands from any
// document; without a secret only the local pages and the trusted server reach the bridge.
struct BridgeAsk {
  std::string id;
  std::string operation;
};
struct BridgeDenial {
  std::optional<std::string> id;  // answered when the message named one
  std::string reason;
};
using BridgeDecision = std::variant<BridgeAsk, BridgeDenial>;
BridgeDecision check_bridge_message(std::string_view text, Sender sender, std::string_view secret,
                                    const std::vector<std::string>& operations);
// The operations the bar may ask for on any page: window commands only.
bool is_window_command(std::string_view operation);
bool equal_secret(std::string_view a, std::string_view b);

// The answer posted back to the page for one bridge call.
std::string bridge_answer(const std::string& id, bool ok, const std::string& result_json);

// The bootstrap's print request ({"id": "print", "op": "print"}): window.print() of the page.
bool is_print_request(std::string_view text);

// Keys the web view would still act on with its browser keys off, which the kiosk swallows:
// reload (F5, Ctrl+R), history (Alt+Left/Right, the keyboard's browser keys), find, print,
// source and downloads (Ctrl+F/G/P/U/J/H), zoom (Ctrl with +, -, 0), new windows and tabs
// (Ctrl+N/T/W), full-screen (F11), caret browsing (F7), and outside debug the developer tools
// (F12, Ctrl+Shift+I/J/C).
struct KeyPress {
  unsigned virtual_key = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};
bool is_swallowed_key(const KeyPress& key, bool debug);

// Which web process failed, as ProcessFailed reports it.
enum class ProcessKind { render, frame, gpu, browser, other };

// Web processes that die are brought back, each kind on its own bound: at most kMaxRecoveries
// within kRecoveryWindow, each after a pause that doubles from kFirstRecoveryPause (up to
// kLongestRecoveryPause); past the bound the shell stops trying and shows the failure.
class ProcessRecovery {
 public:
  static constexpr int kMaxRecoveries = 5;
  static constexpr std::chrono::seconds kRecoveryWindow{120};
  static constexpr std::chrono::milliseconds kFirstRecoveryPause{250};
  static constexpr std::chrono::milliseconds kLongestRecoveryPause{8000};

  // The pause before the recovery of a failure at now, or nothing once the bound is passed.
  std::optional<std::chrono::milliseconds> next(ProcessKind kind,
                                                std::chrono::steady_clock::time_point now);

 private:
  struct Record {
    ProcessKind kind;
    std::vector<std::chrono::steady_clock::time_point> times;
  };
  std::vector<Record> _records;
};

}  // namespace trovela::win32
