/*
 * Finds the server on the local network, first by a UDP broadcast and then, if no answer is
 * confirmed, by a scan. discover() starts a detached thread on run_steps(), which accepts a UDP
 * answer only after a probe of the address and certificate port it names. The thread holds copies
 * of the steps and the time-out, not the client. Each discover() run has its own shared flag;
 * stop() or a later discover() clears it, and the run looks at it after each blocking step before
 * going on or reporting.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "network.h"
#include "platform/detached_thread.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace trovela {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxAnswer = 1024;
constexpr const char* kNoServer = "No Trovela server found on the network";

// nlohmann prefixes every description with "[json.exception.<kind>.<id>] ".
std::string without_exception_prefix(const char* what) {
  std::string text(what);
  if (text.rfind("[json.exception.", 0) == 0) {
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

// Takes the error code as an argument, so errno is read at the call, before building the text can
// change it.
std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::system_category().message(error);
}

timeval to_timeval(double seconds) {
  // A zero limit would mean "block for ever"; the shortest real limit is 1 ms.
  const double bounded = std::isfinite(seconds) && seconds > 0.001 ? seconds : 0.001;
  timeval value{};
  // 2.5 seconds becomes 2 s and 500000 µs. NaN and infinity were replaced by 1 ms above, since
  // converting them to an integer is undefined.
  value.tv_sec = static_cast<time_t>(bounded);
  value.tv_usec = static_cast<suseconds_t>((bounded - static_cast<double>(value.tv_sec)) * 1e6);
  return value;
}

// Expects the address in host byte order, as INADDR_ANY and INADDR_BROADCAST are, and converts it
// here. The port must fit 16 bits or the cast wraps it.
sockaddr_in ipv4_address(in_addr_t address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(static_cast<uint16_t>(port));
  return result;
}

void udp_error(const std::string& error) { log_line("[Discovery] UDP error: " + error); }

}  // namespace

std::string discovery_request_payload() {
  return R"({"type": "DISCOVER_REQUEST", "client": "desktop_launcher"})";
}

// Checks run from the outside in: encoding, syntax, object, type, address, ports. The first four
// leave a log line on failure; an unusable address or port returns nothing and leaves the line
// empty.
std::optional<ServerInfo> read_discovery_answer(std::string_view bytes, std::string* line) {
  std::string ignored;
  // Binding to a local string when the caller passes null spares the code below a null check;
  // clearing it removes text from an earlier call.
  std::string& out = line ? *line : ignored;
  out.clear();
  // Done before parsing, because the parser would report broken UTF-8 as a syntax fault and the
  // line would then say invalid JSON.
  if (const std::string fault = utf8_fault(bytes); !fault.empty()) {
    out = "[Discovery] UDP error: " + fault;
    return std::nullopt;
  }
  const json answer = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    out = "[Discovery] Invalid JSON response: " + json_error_of(bytes);
    return std::nullopt;
  }
  if (!answer.is_object()) {
    out = "[Discovery] UDP error: the answer is a JSON " + std::string(answer.type_name()) +
          ", not an object";
    return std::nullopt;
  }
  const auto type = answer.find("type");
  if (type == answer.end() || !type->is_string() || *type != "DISCOVER_RESPONSE") {
    out = "[Discovery] Unexpected response type: " +
          (type == answer.end() ? std::string("(none)") : printable(*type));
    return std::nullopt;
  }
  // The address comes from the answer's text; the datagram's sender address is used only for the
  // log.
  const auto server_ip = answer.find("server_ip");
  if (server_ip == answer.end() || !server_ip->is_string() ||
      !is_dotted_quad(server_ip->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  // An answer without either port member yields 443 and 8443.
  const auto app_port = port_member(answer, "app_port", config::APP_PORT);
  const auto cert_port = port_member(answer, "cert_port", config::CERT_PORT);
  if (!app_port || !cert_port) return std::nullopt;
  return ServerInfo{server_ip->get<std::string>(), *app_port, *cert_port};
}

DiscoveryClient::DiscoveryClient(double udp_timeout) : timeout(udp_timeout) {}

DiscoveryClient::Steps DiscoveryClient::real_steps() {
  // run_steps() reaches the network only through these three callables.
  return Steps{
      &DiscoveryClient::try_udp_with,
      [](const std::string& ip, int port) { return NetworkManager::try_download_cert(ip, port); },
      [](int cert_port, const std::function<bool()>& keep_going) {
        return NetworkManager::find_trovela_server(cert_port, keep_going);
      },
  };
}

void DiscoveryClient::discover(FoundFn on_found, ErrorFn on_error) {
  // A new flag for each run, not the old one set back to true: that would revive a stopped run
  // whose thread is still inside a step.
  auto running = std::make_shared<std::atomic<bool>>(true);
  {
    // The lock makes clearing the old flag and installing the new one a single step for stop(),
    // which otherwise could clear a flag already replaced.
    std::lock_guard lock(_mutex);
    // A client serves one run: an earlier run of it ends as if stopped.
    _running->store(false);
    _running = running;
  }
  start_detached(
      "[Discovery] Discovery thread failed",
      [steps = _steps, timeout = timeout, running, on_found = std::move(on_found),
       on_error = std::move(on_error)] { run_steps(steps, timeout, running, on_found, on_error); });
}

// Returns at once without waiting for the thread. A UDP wait in progress still lasts until it ends
// by itself, whereas the scan is handed the flag check. A callable whose check has already passed
// may still be called.
void DiscoveryClient::stop() {
  std::lock_guard lock(_mutex);
  _running->store(false);
}

// Does the same work on the calling thread with the current flag. It does not set the flag again,
// so after stop() the run ends after the UDP step and calls neither callable.
void DiscoveryClient::_run(const FoundFn& on_found, const ErrorFn& on_error) {
  std::shared_ptr<std::atomic<bool>> running;
  {
    std::lock_guard lock(_mutex);
    running = _running;
  }
  run_steps(_steps, timeout, running, on_found, on_error);
}

std::optional<ServerInfo> DiscoveryClient::_try_udp() { return _steps.try_udp(timeout); }

void DiscoveryClient::run_steps(const Steps& steps, double timeout,
                                const std::shared_ptr<std::atomic<bool>>& running,
                                const FoundFn& on_found, const ErrorFn& on_error) {
  // Once stop() has cleared the flag the run prints nothing more and calls neither callable,
  // so an abandoned run never reports into the attempt that replaced it.
  const auto keep_going = [&running] { return running->load(); };
  log_line("[Discovery] Starting...");
  const std::optional<ServerInfo> answer = steps.try_udp(timeout);
  if (!keep_going()) return;
  if (answer) {
    log_line("[Discovery] UDP found: " + answer->ip);
    // The probe uses the certificate port from the answer, which may differ from the default.
    const bool confirmed = steps.probe(answer->ip, answer->cert_port);
    if (!keep_going()) return;
    if (confirmed) {
      log_line("[Discovery] ✅ Verified via UDP: " + answer->ip);
      on_found(*answer);
      return;
    }
    log_line("[Discovery] UDP server found but cert download failed");
  }
  // Reached both without a usable answer and with one whose probe failed.
  log_line("[Discovery] UDP failed, scanning network...");
  const std::optional<std::string> found = steps.scan(config::CERT_PORT, keep_going);
  if (!keep_going()) return;
  if (found) {
    log_line("[Discovery] ✅ Found via scan: " + *found);
    // The scan yields only an address, so the ports are the configured ones, including the
    // certificate port it searched with.
    on_found(ServerInfo{*found, config::APP_PORT, config::CERT_PORT});
    return;
  }
  log_line("[Discovery] ❌ No server found");
  on_error(kNoServer);
}

// Sends one broadcast and judges one datagram: the first to arrive decides, and a refused one is
// not followed by another wait. Socket failures are logged and returned as nothing, which sends
// run_steps() on to the scan.
std::optional<ServerInfo> DiscoveryClient::try_udp_with(double timeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    udp_error(errno_text("socket", errno));
    return std::nullopt;
  }
  // Closes the descriptor on every return below.
  const UniqueFd socket(fd);
  const int on = 1;
  // Without this option the system refuses to send to the broadcast address.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    udp_error(errno_text("SO_BROADCAST", errno));
    return std::nullopt;
  }
  // Must be set before bind() to have an effect on it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    udp_error(errno_text("SO_REUSEADDR", errno));
    return std::nullopt;
  }
  // The limit holds for each send or receive call, so a call repeated after a signal starts with
  // the full time again.
  const timeval limit = to_timeval(timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    udp_error(errno_text("time-out", errno));
    return std::nullopt;
  }

  const std::string listen_port = std::to_string(config::LISTEN_PORT);
  const sockaddr_in local = ipv4_address(INADDR_ANY, config::LISTEN_PORT);
  // A failed bind is not fatal: sending then gives the socket a port chosen by the system, and a
  // server that replies to the sender's port can still be heard. One that always replies to the
  // listen port cannot.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
    log_line("[Discovery] Bound to port " + listen_port);
  } else {
    log_line("[Discovery] Could not bind to port " + listen_port + ": " +
             std::system_category().message(errno));
  }

  log_line("[Discovery] Sending UDP broadcast to port " + std::to_string(config::BROADCAST_PORT) +
           "...");
  const std::string request = discovery_request_payload();
  const sockaddr_in broadcast = ipv4_address(INADDR_BROADCAST, config::BROADCAST_PORT);
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.data(), request.size(), 0,
                    reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    udp_error(errno_text("send", errno));
    return std::nullopt;
  }

  char buffer[kMaxAnswer];
  sockaddr_in sender{};
  socklen_t sender_size = sizeof sender;
  ssize_t received;
  do {
    // recvfrom() overwrites the size with the length of the address, so it is set again before
    // each try.
    sender_size = sizeof sender;
    // MSG_TRUNC: the result is the datagram's real length, so a longer one is told apart from
    // one that fills the buffer exactly.
    received = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                          reinterpret_cast<sockaddr*>(&sender), &sender_size);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      log_line("[Discovery] UDP timeout - no response received");
    } else {
      udp_error(errno_text("receive", errno));
    }
    return std::nullopt;
  }

  // Must come before the view of the buffer is built: a 1500-byte datagram leaves 1024 bytes in
  // the buffer but reports 1500, and the view would run past the end. Exactly 1024 is accepted. An
  // empty datagram passes too and is then refused as invalid JSON.
  if (static_cast<std::size_t>(received) > kMaxAnswer) {
    udp_error("answer of " + std::to_string(received) + " bytes is longer than " +
              std::to_string(kMaxAnswer));
    return std::nullopt;
  }

  // The question mark stays in the log if the address cannot be converted.
  char sender_ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &sender.sin_addr, sender_ip, sizeof sender_ip);
  log_line("[Discovery] Received response from ('" + std::string(sender_ip) + "', " +
           std::to_string(ntohs(sender.sin_port)) + ")");

  std::string line;
  auto info =
      read_discovery_answer(std::string_view(buffer, static_cast<std::size_t>(received)), &line);
  if (!line.empty()) log_line(line);
  if (info) {
    log_line("[Discovery] UDP response: IP=" + info->ip + ", app_port=" +
             std::to_string(info->app_port) + ", cert_port=" + std::to_string(info->cert_port));
  }
  return info;
}

}  // namespace trovela
