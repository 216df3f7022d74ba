// The reader of one discovery answer datagram: whatever the bytes, it yields a record only for
// an answer that names itself a discovery response and carries that very address, and the log
// line it hands back is one whole, readable line.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "discovery.h"
#include "network.h"

using trovela::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const trovela::Result<trovela::ServerInfo> info = trovela::read_discovery_answer(bytes);
  const std::string line = info ? std::string() : info.error();

  check(line.find_first_of("\r\n") == std::string::npos, "the log line holds a line break");
  if (!line.empty()) {
    check(line.rfind("[Discovery] ", 0) == 0, "the log line carries the discovery tag");
  }
  if (!info) return 0;

  check(trovela::is_dotted_quad(info->ip), "the address is a dotted quad");
  check(info->app_port >= 1 && info->app_port <= 65535, "the application port is a port");
  check(info->cert_port >= 1 && info->cert_port <= 65535, "the certificate port is a port");
  const nlohmann::json answer = nlohmann::json::parse(bytes, nullptr, false);
  check(answer.is_object(), "a usable answer is a JSON object");
  const auto type = answer.find("type");
  check(type != answer.end() && *type == "DISCOVER_RESPONSE", "a usable answer says its type");
  const auto server_ip = answer.find("server_ip");
  check(server_ip != answer.end() && *server_ip == info->ip, "the address is the answer's own");
  return 0;
}
