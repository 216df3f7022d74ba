// The reader of "--server HOST[:CERT_PORT]" (the command line, and the file it leaves): an
// accepted text names a host of letters, digits, '-' and '.' only and a port from 1 to 65535,
// and its text form reads back as the same server; a refused one gets a one-line reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "remembered_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const trovela::Result<trovela::NamedServer> server = trovela::parse_named_server(text);
  if (!server) {
    trovela::fuzz::check(!server.error().empty(), "a refusal says why");
    for (const unsigned char c : server.error()) {
      trovela::fuzz::check(c >= 0x20 && c != 0x7f, "a refusal is one printable line");
    }
    return 0;
  }
  trovela::fuzz::check(!server->host.empty() && server->host.size() <= 253, "host length");
  for (const char c : server->host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.';
    trovela::fuzz::check(allowed, "a host of letters, digits, '-' and '.'");
  }
  trovela::fuzz::check(server->cert_port >= 1 && server->cert_port <= 65535, "port range");
  const trovela::Result<trovela::NamedServer> again =
      trovela::parse_named_server(trovela::named_server_text(*server));
  trovela::fuzz::check(again.ok() && *again == *server, "the text form reads back");
  return 0;
}
