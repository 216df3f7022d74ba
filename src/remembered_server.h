// The server a shop named for this till ("trovela --server HOST[:CERT_PORT]"), for networks
// that discovery cannot cross: its text form, and the private file beside the remembered CA
// keys that keeps it for the current user.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "platform/result.h"

namespace trovela {

struct NamedServer {
  std::string host;  // dotted-quad IPv4 text or a host name, resolved when used
  int cert_port = config::CERT_PORT;

  bool operator==(const NamedServer&) const = default;
};

// "HOST" or "HOST:PORT": HOST a dotted-quad IPv4 address or a host name (labels of 1 to 63
// letters, digits and hyphens, no hyphen at either end, at most 253 characters, a last label
// that is not all digits), PORT a decimal number 1..65535. The failure says what is wrong.
Result<NamedServer> parse_named_server(std::string_view text);
// "HOST:PORT", which parse_named_server reads back.
std::string named_server_text(const NamedServer& server);

// user_data_dir()/server, beside the remembered CA keys
std::filesystem::path remembered_server_file();

// Replaces the file with the server, creating its private directory when missing.
Result<void> remember_server(const std::filesystem::path& file, const NamedServer& server);
// Nothing when there is no file; a failure when it cannot be read or does not hold a server.
Result<std::optional<NamedServer>> read_remembered_server(const std::filesystem::path& file);
// True when a file was removed, false when there was none.
Result<bool> forget_remembered_server(const std::filesystem::path& file);

}  // namespace trovela
