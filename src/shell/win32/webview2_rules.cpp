// The web view's pure rules: a small parser of absolute addresses (no percent decoding is
// needed: only the scheme, host and port are read) and the decisions built on it.
#include "shell/win32/webview2_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"

namespace trovela::win32 {
namespace {

// Decides, without touching the web view, what an address, a bridge message, a key press or a
// process failure is allowed to lead to. Addresses go through parse_origin, which yields a
// lower-cased scheme, host and port or nothing, and the navigation and sender rules refuse
// whatever yields nothing. A bridge message is checked for form, secret, operation and sender, in
// that order. Only ProcessRecovery keeps state between calls: the times of recent attempts for
// each kind of process.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
}

// The result is a view into url and keeps its letter case; it is empty when there is no colon or
// the text before it is no valid scheme.
std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, colon);
  return valid_scheme(scheme) ? scheme : std::string_view{};
}

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so the end must be compared too:
  // "80a" parses as 80 but is refused. The range test refuses "0" and "65536".
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

// host[:port] or [v6][:port]; the host lower-cased.
std::optional<Origin> parse_authority(std::string scheme, std::string_view authority,
                                      int default_port) {
  // User information before an '@' is refused outright, as it can make an address look like it
  // belongs to another host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host: "[::1]:8443" gives host "[::1]" and port 8443.
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    // A colon with nothing after it is refused, not read as the default port.
    if (port_text.empty()) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  // Hosts are compared as plain text later, so anything that would need decoding or could end the
  // host early is refused: controls, spaces, delimiters, percent signs and non-ASCII bytes.
  const bool bad_char = std::any_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= ' ' || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%' || c >= 0x7f;
  });
  if (bad_char) return std::nullopt;
  int port = default_port;
  if (!port_text.empty()) {
    const auto parsed = parse_port(port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return Origin{std::move(scheme), ascii_lower(host), port};
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url) {
  const std::string scheme = ascii_lower(scheme_of(url));
  if (scheme.empty()) return std::nullopt;
  // Lower-casing leaves the length unchanged, so the scheme's size still finds the colon in the
  // original text.
  const std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  const std::string_view after = rest.substr(2);
  // A backslash ends the authority as a slash does, because browsers read it that way in http and
  // https addresses. With no delimiter at all, the whole rest is taken.
  const std::string_view authority = after.substr(0, after.find_first_of("/?#\\"));
  int default_port = 0;
  if (scheme == "https") default_port = 443;
  if (scheme == "http") default_port = 80;
  // Zero marks a scheme other than http and https; those have no origin here.
  if (default_port == 0) return std::nullopt;
  return parse_authority(scheme, authority, default_port);
}

// Takes the bare form: "shop.example" becomes https on port 443 and "shop.example:8443" keeps its
// port, while text with a path or a query is refused.
std::optional<Origin> server_origin(std::string_view host_and_port) {
  if (host_and_port.find_first_of("/?#\\") != std::string_view::npos) return std::nullopt;
  return parse_authority("https", host_and_port, 443);
}

std::optional<std::string> local_page_address(const std::wstring& pages_folder,
                                              const std::wstring& path) {
  if (pages_folder.empty() || path.empty()) return std::nullopt;
  // Both paths are normalised before they are compared, so that ".." inside the path cannot hide a
  // file outside the folder.
  const std::filesystem::path folder = std::filesystem::path(pages_folder).lexically_normal();
  const std::filesystem::path file = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path relative = file.lexically_relative(folder);
  // Empty means no relative path exists, as between two drives; "." is the folder itself; a
  // leading ".." lies outside it.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  std::string address = std::string("https://") + kLocalPagesHost;
  for (const auto& part : relative) {
    // Each name travels as UTF-8, with the characters an address gives a meaning to escaped.
    address += '/';
    for (const char c : part.u8string()) {
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
        address += c;
      } else {
        // The high and low half of the byte each pick a digit: a space, 0x20, gives 2 and 0 and so
        // "%20".
        static constexpr char kHex[] = "0123456789ABCDEF";
        address += '%';
        address += kHex[byte >> 4];
        address += kHex[byte & 0x0f];
      }
    }
  }
  return address;
}

bool top_navigation_allowed(std::string_view url) {
  const auto origin = parse_origin(url);
  return origin && origin->scheme == "https";
}

bool frame_navigation_allowed(std::string_view url) {
  // The two about: addresses have no origin, so they are matched by their exact text; any other
  // about: address is refused.
  return top_navigation_allowed(url) || url == "about:blank" || url == "about:srcdoc";
}

bool may_open_in_place(std::string_view url, bool user_initiated) {
  return user_initiated && top_navigation_allowed(url);
}

Sender sender_of(std::string_view source_url, const std::optional<Origin>& server) {
  const auto origin = parse_origin(source_url);
  if (!origin || origin->scheme != "https") return Sender::other;
  // The shell's own pages (the offline page) count as local pages.
  if ((origin->host == kLocalPagesHost || origin->host == kShellPagesHost) && origin->port == 443) {
    return Sender::local_pages;
  }
  // The port counts as well, so another service on the server's host is not the trusted server.
  if (server && *origin == *server) return Sender::trusted_server;
  return Sender::other;
}

bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered over the full length instead of stopping at the first, so the time
    // taken does not tell how much of a guess was right.
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

bool is_window_command(std::string_view operation) {
  static constexpr std::string_view kCommands[] = {"go_back", "go_forward",   "refresh",
                                                   "go_home", "toggle_theme", "minimize",
                                                   "close",   "reconnect"};
  return std::find(std::begin(kCommands), std::end(kCommands), operation) != std::end(kCommands);
}

BridgeDecision check_bridge_message(std::string_view text, Sender sender, std::string_view secret,
                                    const std::vector<std::string>& operations) {
  // With exceptions off, text that is no JSON gives a discarded value, which the object test below
  // refuses.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return BridgeDenial{std::nullopt, "malformed bridge request"};
  const auto id = message.find("id");
  if (id == message.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return BridgeDenial{std::nullopt, "malformed bridge request"};
  }
  const auto& id_text = id->get_ref<const std::string&>();
  const auto op = message.find("op");
  const auto given = message.find("secret");
  // Only id, op and an optional secret may be present. Two members plus an unknown third also
  // fail, since without a secret the limit is two. From here on the denial carries the id, so the
  // page can match it to its request.
  if (op == message.end() || !op->is_string() || message.size() > 3 ||
      (given == message.end() && message.size() > 2)) {
    return BridgeDenial{id_text, "malformed bridge request"};
  }
  bool with_secret = false;
  if (given != message.end()) {
    // A wrong secret is refused whoever the sender is, while a missing one only matters for the
    // sender test further down.
    if (!given->is_string() || !equal_secret(given->get_ref<const std::string&>(), secret)) {
      return BridgeDenial{id_text, "bridge request refused"};
    }
    with_secret = true;
  }
  const auto& name = op->get_ref<const std::string&>();
  if (std::find(operations.begin(), operations.end(), name) == operations.end()) {
    return BridgeDenial{id_text, "no bridge operation " + name};
  }
  // For a page of any other origin the secret opens the window commands and nothing else; local
  // pages and the trusted server need no secret.
  if (sender == Sender::other && !(with_secret && is_window_command(name))) {
    return BridgeDenial{id_text, "this page may not use the bridge"};
  }
  return BridgeAsk{id_text, name};
}

std::string bridge_answer(const std::string& id, bool ok, const std::string& result_json) {
  nlohmann::ordered_json answer;
  answer["id"] = id;
  answer["ok"] = ok;
  if (ok) {
    // A result that does not parse is sent as null, which keeps the answer valid JSON. On failure
    // the same parameter is plain error text and is stored as a string.
    answer["result"] = nlohmann::ordered_json::parse(result_json, nullptr, false);
    if (answer["result"].is_discarded()) answer["result"] = nullptr;
  } else {
    answer["error"] = result_json;
  }
  return answer.dump();
}

bool is_print_request(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  return message.is_object() && message.size() == 2 && message.value("id", "") == "print" &&
         message.value("op", "") == "print";
}

bool is_swallowed_key(const KeyPress& key, bool debug) {
  constexpr unsigned kF5 = 0x74, kF7 = 0x76, kF11 = 0x7A, kF12 = 0x7B;
  constexpr unsigned kLeft = 0x25, kRight = 0x27, kBrowserFirst = 0xA6, kBrowserLast = 0xAC;
  constexpr unsigned kPlus = 0xBB, kMinus = 0xBD, kAdd = 0x6B, kSubtract = 0x6D;
  const unsigned vk = key.virtual_key;
  if (vk == kF5 || vk == kF7 || vk == kF11) return true;
  if (vk >= kBrowserFirst && vk <= kBrowserLast) return true;  // back, forward, refresh, ...
  if (key.alt && (vk == kLeft || vk == kRight)) return true;
  if (vk == kF12) return !debug;
  if (!key.ctrl) return false;
  // Has to come before the switch, which also lists J: in a debug build Ctrl+Shift+J passes here,
  // while Ctrl+J is still swallowed.
  if (key.shift && (vk == 'I' || vk == 'J' || vk == 'C')) return !debug;
  switch (vk) {
    case 'R':
    case 'F':
    case 'G':
    case 'P':
    case 'U':
    case 'J':
    case 'H':
    case 'N':
    case 'T':
    case 'W':
    case '0':
    case kPlus:
    case kMinus:
    case kAdd:
    case kSubtract:
      return true;
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> ProcessRecovery::next(
    ProcessKind kind, std::chrono::steady_clock::time_point now) {
  auto record = std::find_if(_records.begin(), _records.end(),
                             [kind](const Record& r) { return r.kind == kind; });
  // The first failure of a kind adds its record; each kind has its own attempts and does not use
  // up another's.
  if (record == _records.end()) record = _records.insert(_records.end(), Record{kind, {}});
  auto& times = record->times;
  times.erase(std::remove_if(times.begin(), times.end(),
                             [now](auto at) { return now - at >= kRecoveryWindow; }),
              times.end());
  // A refused attempt is not recorded, so recovery becomes possible again once enough earlier
  // attempts have left the window.
  if (static_cast<int>(times.size()) >= kMaxRecoveries) return std::nullopt;
  auto pause = kFirstRecoveryPause;
  // Doubles the first pause for each attempt still in the window: none gives the first pause, two
  // give four times that. The loop stops once the longest pause is reached, and the min below
  // trims any overshoot.
  for (std::size_t i = 0; i < times.size() && pause < kLongestRecoveryPause; ++i) pause *= 2;
  times.push_back(now);
  return std::min(pause, kLongestRecoveryPause);
}

}  // namespace trovela::win32
