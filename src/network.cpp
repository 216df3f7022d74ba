// Network and NetworkManager: the local address, the port check, the certificate-endpoint probe
// and the subnet scan, on the services a Network is given.
#include "network.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

#include "platform/log.h"
#include "platform/os.h"
#include "platform/socket.h"

namespace trovela {
namespace {

// Any routable public address serves: connecting a UDP socket only looks up the route.
constexpr const char* kRoutableAddress = "8.8.8.8";
constexpr int kRoutablePort = 80;
constexpr const char* kLanPrefix = "192.168.";
constexpr std::size_t kProbeBodyCap = 1 << 20;
// A probe that keeps trickling data is cut off after this many times its time-out.
constexpr double kProbeDeadlineFactor = 3.0;
// Time-outs in seconds. The two probes of this machine get longer than each probe of the walk,
// which has some 250 addresses to get through.
constexpr double kLocalProbeTimeout = 2.0;
constexpr double kWalkProbeTimeout = 1.0;
constexpr double kAppPortTimeout = 2.0;
constexpr std::chrono::seconds kCommandBound{10};

bool starts_with_lan_prefix(std::string_view address) { return address.starts_with(kLanPrefix); }

// The answer is the source address the system would pick for the route outwards. With several
// interfaces it is the address of that route's interface only, which is why get_local_ip has other
// methods to fall back on.
Result<std::string> real_outbound_address() {
  auto socket = Socket::open(SocketType::datagram);
  if (!socket) return fail("socket: " + socket.error());
  // Neither limit is ever reached (nothing is sent or received); they bound a stuck stack.
  (void)socket->set_receive_timeout(0.5);
  (void)socket->set_send_timeout(0.5);
  if (auto connected = socket->connect(kRoutableAddress, kRoutablePort); !connected) {
    return fail("connect: " + connected.error());
  }
  auto local = socket->local_address();
  if (!local) return fail("getsockname: " + local.error());
  return std::move(*local);
}

HttpRequest probe_request(const std::string& ip, int port, double timeout) {
  HttpRequest request;
  request.url = cert_endpoint_url(ip, port);
  request.timeout = timeout;
  // The second limit bounds the whole exchange: 1.0 s in the walk allows 3.0 s in all, and 2.0 s
  // for this machine allows 6.0 s.
  request.total_timeout = timeout * kProbeDeadlineFactor;
  request.max_body = kProbeBodyCap;
  return request;
}

// The error line is kept here instead of being printed by judge, so that the subnet scan can hold
// it back until the address's turn in walk order.
struct ProbeVerdict {
  bool server = false;
  std::string error_line;  // printed when not empty
};

ProbeVerdict judge(const std::string& ip, const HttpResponse& response) {
  ProbeVerdict verdict;
  switch (response.error_kind) {
    case HttpErrorKind::none:
      // A web server of another kind, such as a router's page, may answer with 200 as well, so the
      // body has to look like a certificate before the address counts.
      verdict.server = response.status == 200 && is_certificate_body(response.body);
      break;
    // An address where nobody listens is the ordinary case of a walk, so it gets no line.
    case HttpErrorKind::connect_timeout:
    case HttpErrorKind::connect_failed:
      break;
    case HttpErrorKind::no_socket:
      // Not an answer of the address: the process ran out of sockets.
      verdict.error_line = "[Network] ❌ No socket for " + ip + ": " + response.error;
      break;
    case HttpErrorKind::other:
      verdict.error_line = "[Network] Cert check error for " + ip + ": " + response.error;
      break;
  }
  return verdict;
}

// One probe: whether a server answered, or a failure when keep_going stopped it first. Prints
// its error line.
Result<bool> probe(const NetworkServices& f, const std::string& ip, int port, double timeout,
                   const std::function<bool()>& keep_going) {
  // Stays empty unless the request reaches its outcome, which keeps "stopped" apart from "no
  // server there". The callback writes to this local by reference, so http_get_many has to finish
  // with it before returning.
  std::optional<ProbeVerdict> verdict;
  f.http_get_many(
      {probe_request(ip, port, timeout)}, 1,
      [&](std::size_t, const HttpResponse& response) {
        verdict = judge(ip, response);
        return false;
      },
      keep_going);
  if (!verdict) return fail("stopped");
  if (!verdict->error_line.empty()) log_line(verdict->error_line);
  return verdict->server;
}

// Lets one subnet scan run at a time in the process. The flag is held, not the mutex, so no
// lock is held across the scan.
class ScanGate {
 public:
  // False when keep_going stopped the wait first.
  bool enter(const std::function<bool()>& cancelled) {
    std::unique_lock lock(_mutex);
    // The loop tests the flag again after each wake-up, since another waiter may have taken the
    // gate first or the wait may have ended by itself. The 50 ms limit is there because
    // cancellation comes from a callback that does not signal the condition variable.
    while (_busy) {
      if (cancelled()) return false;
      _freed.wait_for(lock, std::chrono::milliseconds(50));
    }
    _busy = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(_mutex);
      _busy = false;
    }
    // Waking one waiter is enough, as only one can enter. Should that one have been cancelled, the
    // others notice the free gate at their next 50 ms wake-up.
    _freed.notify_one();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _freed;
  bool _busy = false;
};

ScanGate& scan_gate() {
  static auto* gate = new ScanGate;  // outlives exit, for threads still scanning
  return *gate;
}

// Holds the gate for a scope, so each return from the scan, and an exception too, gives it back.
// Copying is ruled out because two objects would release the same turn twice.
class ScanTurn {
 public:
  explicit ScanTurn(const std::function<bool()>& cancelled) : _held(scan_gate().enter(cancelled)) {}
  ScanTurn(const ScanTurn&) = delete;
  ScanTurn& operator=(const ScanTurn&) = delete;
  ~ScanTurn() {
    // A wait that was cancelled never took the gate; leaving it here would let a second scan in
    // beside the one that runs.
    if (_held) scan_gate().leave();
  }
  bool held() const { return _held; }

 private:
  bool _held;
};

// The match points into output without copying it, and only the returned group is a string of its
// own, so the result may outlive output. The pattern must have at least one group.
std::optional<std::string> first_group(std::string_view output, const std::regex& pattern) {
  std::cmatch match;
  if (!std::regex_search(output.data(), output.data() + output.size(), match, pattern)) {
    return std::nullopt;
  }
  return match[1].str();
}

// The command that lists this machine's addresses on each system, and its output's reader.
struct AddressCommand {
  std::string program;
  std::vector<std::string> args;
  bool hidden_window = false;
  std::optional<std::string> (*read)(std::string_view output) = nullptr;
};

AddressCommand address_command(OsFamily system) {
  switch (system) {
    case OsFamily::windows:
      return {"ipconfig", {}, true, read_ipconfig_address};
    case OsFamily::darwin:
      return {"ifconfig", {}, false, read_ifconfig_address};
    case OsFamily::other:
      break;
  }
  // Systems other than Windows and macOS use hostname -I, which lists the host's addresses in one
  // line.
  return {"hostname", {"-I"}, false, read_hostname_i_address};
}

}  // namespace

// The wrappers name the trovela namespace where a member has the same name as the free function;
// unqualified, the member would be found instead.
NetworkServices NetworkServices::real() {
  NetworkServices f;
  f.outbound_address = real_outbound_address;
  f.host_addresses = [] { return host_ipv4_addresses(); };
  f.os_name = [] { return trovela::os_name(); };
  f.run_process = [](const std::string& program, const std::vector<std::string>& args,
                     const ProcessOptions& options) {
    return trovela::run_process(program, args, options);
  };
  f.tcp_connect = [](const std::string& ip, int port, double timeout) {
    return trovela::tcp_connect(ip, port, timeout);
  };
  f.http_get_many = [](const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
                       const HttpDoneFn& on_done, const std::function<bool()>& keep_going) {
    trovela::http_get_many(requests, max_in_flight, on_done, keep_going);
  };
  f.app_port_answers = [](const std::string& ip) {
    // This goes back through NetworkManager, whose Network is built from this very function. That
    // works because the lambda runs only later; a call during real() would enter the
    // initialisation of that static object a second time.
    return NetworkManager::port_state(ip, config::APP_PORT, kAppPortTimeout) == PortState::open;
  };
  return f;
}

bool is_loopback_address(std::string_view ip) {
  return is_dotted_quad(ip) && (ip.starts_with("127.") || ip == "0.0.0.0");
}

bool Network::may_take_server_at(const std::string& ip) const {
  // Three tests ask whether ip is this machine, each made only while the earlier ones said no: the
  // text alone, the outbound address, then the full address list. A service that is not set is
  // passed over, so fakes can leave it out.
  bool own = is_loopback_address(ip);
  if (!own && _services.outbound_address) {
    const Result<std::string> outbound = _services.outbound_address();
    own = outbound && *outbound == ip;
  }
  if (!own && _services.host_addresses) {
    const Result<std::vector<std::string>> addresses = _services.host_addresses();
    own = addresses && std::find(addresses->begin(), addresses->end(), ip) != addresses->end();
  }
  if (!own) return true;
  // Only an address of this machine gets this far, so another machine's address costs no
  // connection to the application port.
  if (_services.app_port_answers && _services.app_port_answers(ip)) return true;
  log_line("[Network] Ignoring the server at " + ip + ": it is this machine, and port " +
           std::to_string(config::APP_PORT) +
           " does not answer there (any local account may answer on the discovery and "
           "certificate ports)");
  return false;
}

std::string cert_endpoint_url(const std::string& ip, int port) {
  // Plain HTTP, because the certificate that a TLS connection would be verified against is the
  // very thing fetched here.
  return "http://" + ip + ":" + std::to_string(port) + "/ca.crt";
}

bool is_certificate_body(std::string_view body) {
  // The PEM marker may stand anywhere in the body, so text ahead of it does not matter; the binary
  // form is recognised by its first bytes alone.
  return body.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos || is_der_body(body);
}

bool is_der_body(std::string_view body) {
  // A DER certificate opens with a SEQUENCE tag, 0x30, and 0x82 says that two length bytes follow.
  // The casts are needed where char is signed: there the byte 0x82 reads as -126 and would never
  // equal 0x82.
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x30 &&
         static_cast<unsigned char>(body[1]) == 0x82;
}

bool is_dotted_quad(std::string_view text) {
  int parts = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find('.', pos);
    std::string_view part =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Three digits at most also keep the std::stoi below within 999, so it cannot overflow and
    // throw.
    if (part.empty() || part.size() > 3) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // "010" is refused because some address parsers read a leading zero as octal, which would make
    // it 8; a single "0" is fine.
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts == 4;
}

std::optional<std::string> read_ipconfig_address(std::string_view output) {
  // No label is part of the pattern, so the wording around the address does not matter and the
  // first match wins. The pattern would take 999 as a part too; find_trovela_server checks the
  // ranges before it builds a subnet. Being static, it is compiled once.
  static const std::regex pattern(R"((192\.168\.\d{1,3}\.\d{1,3}))");
  return first_group(output, pattern);
}

std::optional<std::string> read_ifconfig_address(std::string_view output) {
  static const std::regex pattern(R"(inet (192\.168\.\d{1,3}\.\d{1,3}))");
  return first_group(output, pattern);
}

std::optional<std::string> read_hostname_i_address(std::string_view output) {
  std::istringstream pieces{std::string(output)};
  std::string piece;
  while (pieces >> piece) {
    if (starts_with_lan_prefix(piece)) return piece;
  }
  return std::nullopt;
}

Network::Network(NetworkServices services) : _services(std::move(services)) {}

std::optional<std::string> Network::get_local_ip() const {
  using Method = Result<std::string> (Network::*)() const;
  for (Method method : {&Network::_via_socket, &Network::_via_hostname, &Network::_via_platform}) {
    // The try block sits inside the loop, so a method that throws costs only its own answer and
    // the next one still gets its turn.
    try {
      // A method that finds nothing is silent: whatever the reason, the next one is asked.
      Result<std::string> address = (this->*method)();
      if (address && starts_with_lan_prefix(*address)) return std::move(*address);
    } catch (const std::exception& e) {
      log_line(std::string("[Network] IP detection method failed: ") + e.what());
    } catch (...) {
      log_line("[Network] IP detection method failed: unknown error");
    }
  }
  return std::nullopt;
}

Result<std::string> Network::_via_socket() const { return _services.outbound_address(); }

Result<std::string> Network::_via_hostname() const {
  auto addresses = _services.host_addresses();
  if (!addresses) return forward_failure(addresses);
  for (std::string& address : *addresses) {
    if (starts_with_lan_prefix(address)) return std::move(address);
  }
  return fail("no 192.168. address among the host's addresses");
}

Result<std::string> Network::_via_platform() const {
  const AddressCommand command = address_command(os_family(_services.os_name()));
  ProcessOptions options;
  options.capture_stdout = true;
  options.capture_stderr = false;
  options.hidden_window = command.hidden_window;
  // A hung command must not hold the scan (and so discovery) forever.
  options.timeout = kCommandBound;
  const std::string& program = command.program;
  const ProcessResult result = _services.run_process(program, command.args, options);
  // The order of the tests matters: an exit code says something only about a process that started
  // and ended by itself, and output is read only after a success.
  if (!result.started) return fail(program + " did not start");
  if (result.timed_out) return fail(program + " did not end in time");
  if (result.exit_code != 0)
    return fail(program + " ended with " + std::to_string(result.exit_code));
  std::optional<std::string> address = command.read(result.out);
  if (!address) return fail("no 192.168. address in the output of " + program);
  return std::move(*address);
}

bool Network::try_download_cert(const std::string& ip, int port, double timeout) const {
  // With an empty keep_going nothing can stop the probe early; a failure would count as no server
  // all the same.
  const Result<bool> answered = probe(_services, ip, port, timeout, {});
  return answered && *answered;
}

bool Network::check_port(const std::string& ip, int port, double timeout) const {
  // A lack of sockets gives false here just like a closed port; a caller that must tell the two
  // apart uses port_state.
  return port_state(ip, port, timeout) == PortState::open;
}

PortState Network::port_state(const std::string& ip, int port, double timeout) const {
  const SocketResult<> connected = _services.tcp_connect(ip, port, timeout);
  if (connected) return PortState::open;
  // Refused, timed out and unreachable all count as closed. Having no socket is kept apart, since
  // it says something about this process and nothing about the server.
  if (connected.kind() != SocketError::no_socket) return PortState::closed;
  log_line("[Network] ❌ No socket for " + ip + ":" + std::to_string(port) + ": " +
           connected.error());
  return PortState::no_socket;
}

std::optional<std::string> Network::find_trovela_server(int cert_port,
                                                        const std::function<bool()>& keep_going,
                                                        const ScanOptions& options) const {
  // An empty keep_going means that the scan cannot be cancelled.
  auto cancelled = [&] { return keep_going && !keep_going(); };
  // Taken before any network work and held until the function returns. A caller that waits behind
  // another scan can still be cancelled, and then leaves without a result.
  const ScanTurn turn(cancelled);
  if (!turn.held()) return std::nullopt;
  const NetworkServices& f = _services;

  // Not const: it is returned, and moved out, once the server answers.
  std::optional<std::string> local = get_local_ip();
  // Finding the address may have meant waiting up to 10 seconds for a command, so cancellation is
  // looked at again before anything is printed.
  if (cancelled()) return std::nullopt;
  if (!local) {
    log_line("[Network] Cannot determine local IP");
    return std::nullopt;
  }
  log_line("[Network] Local IP: " + *local);
  log_line("[Network] Checking local machine (" + *local + ")...");

  // Hits on this machine itself count only where port 443 answers too; else the walk goes on.
  Result<bool> answered = probe(f, *local, cert_port, kLocalProbeTimeout, keep_going);
  // A failed Result from probe means that it was stopped, not that nobody answered, so the scan
  // ends here instead of moving on to the next address.
  if (!answered || cancelled()) return std::nullopt;
  if (*answered && may_take_server_at(*local)) {
    log_line("[Network] ✅ Server on local: " + *local);
    return local;
  }
  if (cancelled()) return std::nullopt;
  // A server that listens on loopback alone does not answer at the LAN address, hence this second
  // probe of the same machine.
  answered = probe(f, "127.0.0.1", cert_port, kLocalProbeTimeout, keep_going);
  if (!answered || cancelled()) return std::nullopt;
  if (*answered && may_take_server_at("127.0.0.1")) {
    log_line("[Network] ✅ Server on localhost");
    return local;
  }
  if (cancelled()) return std::nullopt;

  // Four decimal parts of 0..255; anything else could not be probed as an address (it would
  // be looked up as a host name instead).
  if (!is_dotted_quad(*local)) {
    log_line("[Network] Invalid IP format: " + *local);
    return std::nullopt;
  }
  const std::size_t last_dot = local->rfind('.');
  const std::string subnet = local->substr(0, last_dot);
  const int own_host = std::stoi(local->substr(last_dot + 1));
  log_line("[Network] Scanning " + subnet + ".x (this may take a moment)...");

  std::vector<std::string> addresses;
  std::vector<HttpRequest> requests;
  // Hosts 1, 254 and 255 are left out of the walk. That makes 252 addresses, or 251 when this
  // machine's own number lies in the range, since it was probed above. Both lists grow together,
  // so one index serves an address and its request.
  for (int n = 2; n <= 253; ++n) {
    if (n == own_host) continue;
    addresses.push_back(subnet + "." + std::to_string(n));
    requests.push_back(probe_request(addresses.back(), cert_port, kWalkProbeTimeout));
  }

  // The probes run concurrently but their outcomes are committed (counted, printed, judged)
  // strictly in walk order, so the lines and the winner are those of a walk that probes one
  // address after the other and stops at the first that answers.
  std::vector<std::optional<ProbeVerdict>> verdicts(addresses.size());
  // The callback changes these without a lock, so it relies on being called for one response at a
  // time.
  std::size_t committed = 0;
  std::optional<std::string> found;
  f.http_get_many(
      requests, options.paced ? f.rescan_concurrency : f.scan_concurrency,
      [&](std::size_t index, const HttpResponse& response) {
        if (cancelled()) return false;
        verdicts[index] = judge(addresses[index], response);
        // Commits as far as the outcomes have no gap. If they arrive in the order 2, 0, 1, the
        // first commits nothing, the second commits 0, and the third commits 1 and then 2. Were 1
        // and 2 both servers, 1 would win although 2 answered sooner.
        while (committed < addresses.size() && verdicts[committed]) {
          const ProbeVerdict& verdict = *verdicts[committed];
          const std::size_t count = committed + 1;
          if (count % 25 == 0) {
            log_line("[Network] Progress: scanned " + std::to_string(count) + " IPs...");
          }
          if (!verdict.error_line.empty()) log_line(verdict.error_line);
          if (verdict.server) {
            found = addresses[committed];
            log_line("[Network] ✅ Found server: " + *found);
            // Ends the batch, so probes still under way are given up. Outcomes already stored for
            // later addresses are never printed.
            return false;
          }
          ++committed;
        }
        return true;
      },
      keep_going);
  if (found) return found;
  // An uncommitted address means that the batch was stopped early, so the line below, which claims
  // a full scan, is left out.
  if (committed < addresses.size() || cancelled()) return std::nullopt;
  log_line("[Network] ❌ Server not found (scanned " + std::to_string(addresses.size()) + " IPs)");
  return std::nullopt;
}

// NetworkManager: the operations above on the real services, built once and kept for the life
// of the process (threads still scanning at exit go on using them).
namespace {
const Network& real_network() {
  // Built at the first call; the language makes that safe when several threads arrive together.
  // The functions below only forward to this object, so they share one set of services.
  static const auto* network = new Network(NetworkServices::real());
  return *network;
}
}  // namespace

std::optional<std::string> NetworkManager::get_local_ip() { return real_network().get_local_ip(); }

Result<std::string> NetworkManager::_via_socket() { return real_network()._via_socket(); }

Result<std::string> NetworkManager::_via_hostname() { return real_network()._via_hostname(); }

Result<std::string> NetworkManager::_via_platform() { return real_network()._via_platform(); }

bool NetworkManager::check_port(const std::string& ip, int port, double timeout) {
  return real_network().check_port(ip, port, timeout);
}

PortState NetworkManager::port_state(const std::string& ip, int port, double timeout) {
  return real_network().port_state(ip, port, timeout);
}

bool NetworkManager::try_download_cert(const std::string& ip, int port, double timeout) {
  return real_network().try_download_cert(ip, port, timeout);
}

bool NetworkManager::may_take_server_at(const std::string& ip) {
  return real_network().may_take_server_at(ip);
}

std::optional<std::string> NetworkManager::find_trovela_server(
    int cert_port, const std::function<bool()>& keep_going, const ScanOptions& options) {
  return real_network().find_trovela_server(cert_port, keep_going, options);
}

}  // namespace trovela
