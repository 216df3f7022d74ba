// The server named on the command line: strict reading of HOST[:CERT_PORT], and its private
// file beside the remembered CA keys.
#include "remembered_server.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include "network.h"
#include "platform/dirs.h"
#include "platform/private_file.h"

namespace trovela {
namespace fs = std::filesystem;
namespace {

// Parses a server given as a host with an optional port, and stores, reads back and forgets it in
// one private file. Text from the command line and text from the file go through the same
// parse_named_server, so an edited file meets the same rules as typed input. Storing and removing
// share a mutex, while reading takes no lock. Faults travel as text in the returned Result.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

// Writers and the remover of the one file, within this process.
std::mutex g_file_mutex;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Empty when text is a host name by the usual label rules, else what is wrong with it.
std::string host_name_fault(std::string_view text) {
  if (text.size() > kMaxHostName) return "a host name is at most 253 characters";
  std::string_view rest = text;
  std::string_view label;
  // Each pass checks one label: "shop.lan" gives "shop", then "lan". Without a further dot, substr
  // takes all that is left. A trailing dot leaves an empty last label, so "shop." is refused.
  for (;;) {
    const std::size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    if (label.empty()) return "a host name has no empty label";
    if (label.size() > kMaxLabel) return "a label of a host name is at most 63 characters";
    if (label.front() == '-' || label.back() == '-') {
      return "a label of a host name neither begins nor ends with '-'";
    }
    for (const char c : label) {
      if (!is_letter(c) && !is_digit(c) && c != '-') {
        return "a host name holds letters, digits, '-' and '.' only";
      }
    }
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // "10.0.0.256" or "1.2.3" are mistyped addresses, not names.
  bool all_digits = true;
  // label still holds the last label here, and only that one counts: "3.example" passes, while
  // "1.2.3" is refused for its final "3".
  for (const char c : label) all_digits = all_digits && is_digit(c);
  if (all_digits) return "not a dotted-quad IPv4 address, nor a host name";
  return {};
}

std::optional<int> port_of(std::string_view text) {
  // Five digits give at most 99999, so the conversion below cannot overflow an int. Refusing a
  // leading zero rules out both "0" and "0443".
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  int port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// The text between single quotes as a failure line may hold it: control characters become '?'.
std::string quoted(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line += '\'';
  // The cast keeps UTF-8 bytes from 0x80 up from looking negative and turning into '?'. Each
  // character maps to exactly one, so the reserved size is exact.
  for (const char c : text) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  line += '\'';
  return line;
}

}  // namespace

Result<NamedServer> parse_named_server(std::string_view text) {
  if (text.empty()) return fail("no server named");
  std::string_view host = text;
  NamedServer server;
  // The last colon splits the text: "shop:8443" gives host "shop" and port 8443, and "shop:" fails
  // for its empty port. Without a colon, cert_port keeps the value NamedServer starts with.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const std::optional<int> port = port_of(text.substr(colon + 1));
    if (!port) {
      return fail(quoted(text.substr(colon + 1)) + " is not a port (a number from 1 to 65535)");
    }
    server.cert_port = *port;
  }
  if (host.empty()) return fail("no host before the port");
  // Addresses must skip the name rules, which would refuse them for their all-digit last label.
  if (!is_dotted_quad(host)) {
    if (const std::string fault = host_name_fault(host); !fault.empty()) {
      return fail(quoted(host) + ": " + fault);
    }
  }
  server.host = std::string(host);
  return server;
}

std::string named_server_text(const NamedServer& server) {
  // The port is written even when the user gave none, so the stored line does not depend on a
  // default when it is read again.
  return server.host + ":" + std::to_string(server.cert_port);
}

fs::path remembered_server_file() { return user_data_dir() / "server"; }

Result<void> remember_server(const fs::path& file, const NamedServer& server) {
  const std::lock_guard lock(g_file_mutex);
  return store_private_file_in_own_dir(file, named_server_text(server) + "\n");
}

Result<std::optional<NamedServer>> read_remembered_server(const fs::path& file) {
  const Result<std::optional<std::string>> content =
      read_private_file(file.parent_path(), file.filename().string());
  if (!content) return forward_failure(content);
  const std::optional<std::string>& stored = *content;
  // An absent file is a success holding nothing, distinct from the failures for a file that cannot
  // be read or parsed.
  if (!stored) return std::optional<NamedServer>{};
  // text is a view into content, which must stay alive until parsing is done.
  std::string_view text = *stored;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const Result<NamedServer> server = parse_named_server(text);
  // The file is named because the parser's own message tells only what is wrong with the text.
  if (!server) return fail(file.string() + " holds no server: " + server.error());
  return std::optional<NamedServer>{*server};
}

Result<bool> forget_remembered_server(const fs::path& file) {
  const std::lock_guard lock(g_file_mutex);
  return remove_private_file(file);
}

}  // namespace trovela
