// DiscoveryClient: the named server's probe, the UDP broadcast query for the server, its answer
// check, and the fallback subnet scan, on a discovery thread of its own.
#include "discovery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "network.h"
#include "platform/detached_thread.h"
#include "platform/log.h"
#include "platform/socket.h"

namespace trovela {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxAnswer = 1024;
constexpr const char* kNoServer = "No Trovela server found on the network";

// nlohmann prefixes every description with "[json.exception.<kind>.<id>] ".
std::string without_exception_prefix(const char* what) {
  std::string text(what);
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Accepts every event and keeps the description of the first syntax fault.
class SyntaxErrorSax : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    description = without_exception_prefix(error.what());
    // False ends the parse, so no later event can replace the description.
    return false;
  }

  std::string description;
};

// Empty text when bytes are well-formed UTF-8, else the fault.
std::string utf8_fault(std::string_view bytes) {
  // The bytes are wrapped as a JSON string value, not parsed, so this judges their encoding and
  // not their syntax.
  try {
    // The serializer's strict mode is the library's UTF-8 validator; nothing else throws here.
    (void)json(std::string(bytes)).dump(-1, ' ', false, json::error_handler_t::strict);
    return {};
  } catch (const json::type_error& error) {
    return without_exception_prefix(error.what());
  }
}

// Parses the text a second time, because the exception-free parse in read_discovery_answer() says
// only that it failed, not why. The fixed text covers a second pass that reports no fault.
std::string json_error_of(std::string_view text) {
  SyntaxErrorSax sax;
  json::sax_parse(text, &sax);
  if (sax.description.empty()) return "invalid JSON";
  if (utf8_fault(sax.description).empty()) return sax.description;
  // The reader quotes the bytes it last read, which may end inside a multi-byte character:
  // the line gets them as a JSON text with U+FFFD in place of the broken sequence.
  return json(sax.description).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text member as it is; anything else (or a text with control characters, which would break
// the log line) as JSON text.
std::string printable(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    bool plain = true;
    // The unsigned type matters: bytes of 0x80 and above, as in accented letters, would be
    // negative in a signed char and fail the 0x20 test. A newline (0x0a) makes the text go out as
    // JSON, with the newline escaped.
    for (unsigned char c : text) plain = plain && c >= 0x20 && c != 0x7f;
    if (plain) return text;
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A whole JSON number without fraction or exponent, usable as a port.
std::optional<int> port_member(const json& answer, const char* name, int fallback) {
  const auto it = answer.find(name);
  if (it == answer.end()) return fallback;
  // The library counts unsigned numbers as integers too, so this test has to come first. The range
  // is checked in the wide type before the cast: 4294967739 narrowed to 32 bits first would pass
  // as 443.
  if (it->is_number_unsigned()) {
    const auto value = it->get<json::number_unsigned_t>();
    if (value >= 1 && value <= 65535) return static_cast<int>(value);
  } else if (it->is_number_integer()) {
    const auto value = it->get<json::number_integer_t>();
    if (value >= 1 && value <= 65535) return static_cast<int>(value);
  }
  return std::nullopt;
}

void udp_error(const std::string& error) { log_line("[Discovery] UDP error: " + error); }

// The remembered server, read anew for every search so that a "trovela --server" given while
// the launcher runs takes effect at its next search.
std::optional<NamedServer> read_named_server() {
  const Result<std::optional<NamedServer>> read = read_remembered_server(remembered_server_file());
  if (!read) {
    log_line("[Discovery] ❌ Ignored the named server: " + read.error());
    return std::nullopt;
  }
  return *read;
}

std::optional<std::string> resolve_named_host(const std::string& host) {
  if (is_dotted_quad(host)) return host;
  const Result<std::vector<std::string>> addresses = resolve_ipv4(host);
  if (!addresses || addresses->empty()) {
    log_line("[Discovery] ❌ Cannot resolve " + host + ": " +
             (addresses ? std::string("no IPv4 address") : addresses.error()));
    return std::nullopt;
  }
  return addresses->front();
}

// Short slices, so that a stopped client's thread ends within one of them.
void pause_unless_stopped(std::chrono::milliseconds wait, const std::function<bool()>& keep_going) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!keep_going || keep_going()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
}

}  // namespace

std::string discovery_request_payload() {
  return R"({"type": "DISCOVER_REQUEST", "client": "desktop_launcher"})";
}

Result<ServerInfo> read_discovery_answer(std::string_view bytes) {
  if (const std::string fault = utf8_fault(bytes); !fault.empty()) {
    return fail("[Discovery] UDP error: " + fault);
  }
  const json answer = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    return fail("[Discovery] Invalid JSON response: " + json_error_of(bytes));
  }
  if (!answer.is_object()) {
    return fail("[Discovery] UDP error: the answer is a JSON " + std::string(answer.type_name()) +
                ", not an object");
  }
  const auto type = answer.find("type");
  if (type == answer.end() || !type->is_string() || *type != "DISCOVER_RESPONSE") {
    return fail("[Discovery] Unexpected response type: " +
                (type == answer.end() ? std::string("(none)") : printable(*type)));
  }
  // An answer without a usable address or ports is dropped without a line.
  const auto server_ip = answer.find("server_ip");
  if (server_ip == answer.end() || !server_ip->is_string() ||
      !is_dotted_quad(server_ip->get_ref<const std::string&>())) {
    return fail("");
  }
  const auto app_port = port_member(answer, "app_port", config::APP_PORT);
  const auto cert_port = port_member(answer, "cert_port", config::CERT_PORT);
  if (!app_port || !cert_port) return fail("");
  return ServerInfo{server_ip->get<std::string>(), *app_port, *cert_port};
}

DiscoveryServices DiscoveryServices::real() {
  return DiscoveryServices{
      &DiscoveryClient::_try_udp,
      [](const std::string& ip, int port) { return NetworkManager::try_download_cert(ip, port); },
      [](int cert_port, const std::function<bool()>& keep_going) {
        return NetworkManager::find_trovela_server(cert_port, keep_going);
      },
      read_named_server,
      resolve_named_host,
      pause_unless_stopped,
  };
}

std::optional<ServerInfo> find_without_sweep(const DiscoveryServices& services, double timeout,
                                             const std::function<bool()>& keep_going) {
  const auto stopped = [&keep_going] { return keep_going && !keep_going(); };
  const std::optional<NamedServer> named =
      services.named_server ? services.named_server() : std::nullopt;
  if (named && services.resolve) {
    const std::string where = named_server_text(*named);
    log_line("[Discovery] Trying the named server " + where + "...");
    const std::optional<std::string> ip = services.resolve(named->host);
    if (stopped()) return std::nullopt;
    if (ip) {
      const bool answered = services.probe(*ip, named->cert_port);
      if (stopped()) return std::nullopt;
      if (answered) {
        log_line("[Discovery] ✅ Verified named server: " + *ip);
        return ServerInfo{*ip, config::APP_PORT, named->cert_port, /*named=*/true};
      }
      log_line("[Discovery] Named server " + where + " (" + *ip + ") did not answer");
    }
  }
  std::optional<ServerInfo> answer = services.try_udp(timeout);
  if (stopped()) return std::nullopt;
  if (!answer) return std::nullopt;
  log_line("[Discovery] UDP found: " + answer->ip);
  const bool confirmed = services.probe(answer->ip, answer->cert_port);
  if (stopped()) return std::nullopt;
  if (confirmed) {
    log_line("[Discovery] ✅ Verified via UDP: " + answer->ip);
    return answer;
  }
  log_line("[Discovery] UDP server found but cert download failed");
  return std::nullopt;
}

DiscoveryClient::DiscoveryClient(double udp_timeout, DiscoveryServices services,
                                 DiscoveryOptions options)
    : timeout(udp_timeout), _services(std::move(services)), _options(options) {}

void DiscoveryClient::discover(FoundFn on_found, ErrorFn on_error) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(_mutex);
    // A client serves one run: an earlier run of it ends as if stopped.
    _running->store(false);
    _running = running;
  }
  start_detached("[Discovery] Discovery thread failed",
                 [services = _services, timeout = timeout, options = _options, running,
                  on_found = std::move(on_found), on_error = std::move(on_error)] {
                   _run(services, timeout, options, running, on_found, on_error);
                 });
}

// Returns at once without waiting for the thread. A UDP wait in progress still lasts until it ends
// by itself, whereas the scan is handed the flag check. A callable whose check has already passed
// may still be called.
void DiscoveryClient::stop() {
  std::lock_guard lock(_mutex);
  _running->store(false);
}

void DiscoveryClient::_run(const DiscoveryServices& services, double timeout,
                           const DiscoveryOptions& options,
                           const std::shared_ptr<std::atomic<bool>>& running,
                           const FoundFn& on_found, const ErrorFn& on_error) {
  // Once stop() has cleared the flag the run prints nothing more and calls neither callable,
  // so an abandoned run never reports into the attempt that replaced it.
  const auto keep_going = [&running] { return running->load(); };
  log_line("[Discovery] Starting...");
  const std::optional<ServerInfo> answer = find_without_sweep(services, timeout, keep_going);
  if (!keep_going()) return;
  if (answer) {
    on_found(*answer);
    return;
  }
  log_line("[Discovery] UDP failed, scanning network...");
  if (options.sweep_wait.count() > 0 && services.pause) {
    services.pause(options.sweep_wait, keep_going);
    if (!keep_going()) return;
  }
  const std::optional<std::string> found = services.scan(config::CERT_PORT, keep_going);
  if (!keep_going()) return;
  if (found) {
    log_line("[Discovery] ✅ Found via scan: " + *found);
    on_found(ServerInfo{*found, config::APP_PORT, config::CERT_PORT});
    return;
  }
  log_line("[Discovery] ❌ No server found");
  on_error(kNoServer);
}

std::optional<ServerInfo> DiscoveryClient::_try_udp(double timeout) {
  auto opened = Socket::open(SocketType::datagram);
  if (!opened) {
    udp_error("socket: " + opened.error());
    return std::nullopt;
  }
  Socket& socket = *opened;
  if (auto set = socket.set_broadcast(); !set) {
    udp_error("SO_BROADCAST: " + set.error());
    return std::nullopt;
  }
  if (auto set = socket.set_reuse_address(); !set) {
    udp_error("SO_REUSEADDR: " + set.error());
    return std::nullopt;
  }
  if (auto set = socket.set_send_timeout(timeout); !set) {
    udp_error("time-out: " + set.error());
    return std::nullopt;
  }
  if (auto set = socket.set_receive_timeout(timeout); !set) {
    udp_error("time-out: " + set.error());
    return std::nullopt;
  }

  const std::string listen_port = std::to_string(config::LISTEN_PORT);
  if (auto bound = socket.bind_any(config::LISTEN_PORT); bound) {
    log_line("[Discovery] Bound to port " + listen_port);
  } else {
    log_line("[Discovery] Could not bind to port " + listen_port + ": " + bound.error());
  }

  log_line("[Discovery] Sending UDP broadcast to port " + std::to_string(config::BROADCAST_PORT) +
           "...");
  if (auto sent =
          socket.send_to("255.255.255.255", config::BROADCAST_PORT, discovery_request_payload());
      !sent) {
    udp_error("send: " + sent.error());
    return std::nullopt;
  }

  // An answer naming this machine that the rule turns down leaves the rest of the time-out to
  // answers from elsewhere.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    const SocketResult<Datagram> received = socket.receive(kMaxAnswer);
    if (!received) {
      switch (received.kind()) {
        case SocketError::timed_out:
          log_line("[Discovery] UDP timeout - no response received");
          break;
        case SocketError::too_long:
          udp_error(received.error());
          break;
        default:
          udp_error("receive: " + received.error());
          break;
      }
      return std::nullopt;
    }
    log_line("[Discovery] Received response from ('" + received->sender_ip + "', " +
             std::to_string(received->sender_port) + ")");

    const Result<ServerInfo> info = read_discovery_answer(received->bytes);
    if (!info) {
      if (!info.error().empty()) log_line(info.error());
      return std::nullopt;
    }
    log_line("[Discovery] UDP response: IP=" + info->ip + ", app_port=" +
             std::to_string(info->app_port) + ", cert_port=" + std::to_string(info->cert_port));
    if (NetworkManager::may_take_server_at(info->ip)) return *info;
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) {
      log_line("[Discovery] UDP timeout - no response received");
      return std::nullopt;
    }
    if (auto set = socket.set_receive_timeout(left.count()); !set) {
      udp_error("time-out: " + set.error());
      return std::nullopt;
    }
  }
}

}  // namespace trovela
