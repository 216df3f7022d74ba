// Network: local address detection, TCP port check, the certificate probe and the subnet scan
// on the services given, and NetworkManager, its static names on the real services. Also the
// certificate endpoint and the certificate recognition rule, which the certificate download
// shares.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace trovela {

// "http://{ip}:{port}/ca.crt"
std::string cert_endpoint_url(const std::string& ip, int port);
// True when body holds "-----BEGIN CERTIFICATE-----" anywhere, or is_der_body.
bool is_certificate_body(std::string_view body);
// True when body begins with 0x30 0x82 (a DER sequence with a two-byte length, as a
// certificate's binary form begins): such a body is stored as PEM text.
bool is_der_body(std::string_view body);
// Four decimal numbers 0..255 without leading zeros, joined by single dots, nothing else.
bool is_dotted_quad(std::string_view text);
// 127.0.0.0/8 and 0.0.0.0: addresses that name this machine whatever its interfaces.
bool is_loopback_address(std::string_view ip);

// Readers of the system commands' output (pure, no process in sight).
std::optional<std::string> read_ipconfig_address(std::string_view output);
std::optional<std::string> read_ifconfig_address(std::string_view output);
std::optional<std::string> read_hostname_i_address(std::string_view output);

// The system services the address detection and the scan rest on: the real ones by default,
// fakes in tests.
struct NetworkServices {
  // Local address of a UDP socket connected to a public address (no datagram is sent).
  std::function<Result<std::string>()> outbound_address;
  // The host name resolved into the machine's IPv4 addresses, in the resolver's order.
  std::function<Result<std::vector<std::string>>()> host_addresses;
  // "Windows", "Darwin" or the kernel's own name, in any case: picks the address command.
  std::function<std::string()> os_name;
  std::function<ProcessResult(const std::string&, const std::vector<std::string>&,
                              const ProcessOptions&)>
      run_process;
  // A TCP connection attempt, given up after timeout seconds.
  std::function<SocketResult<>(const std::string& ip, int port, double timeout)> tcp_connect;
  // Every certificate probe goes through this (the single probes as a batch of one).
  std::function<void(const std::vector<HttpRequest>&, std::size_t, const HttpDoneFn&,
                     const std::function<bool()>&)>
      http_get_many;
  // Whether the application's port (443) accepts a TCP connection at an address, 2 s at most:
  // the proof that a server on this machine itself is no other account's process.
  std::function<bool(const std::string& ip)> app_port_answers;
  // Walk probes in flight at once (0: the whole walk, 1: one after the other): for a scan
  // that someone waits for (the first of a start), and for a paced one (the monitor's rescans,
  // which many tills may run at the same moment).
  std::size_t scan_concurrency = static_cast<std::size_t>(build::kScanConcurrency);
  std::size_t rescan_concurrency = static_cast<std::size_t>(build::kRescanConcurrency);

  static NetworkServices real();
};

// How one subnet scan runs. The default is the fast scan of a start.
struct ScanOptions {
  bool paced = false;  // keep to rescan_concurrency instead of scan_concurrency
};

// What a TCP connection attempt found.
enum class PortState {
  open,       // connected within the time-out
  closed,     // refused, unreachable, timed out, or not an address and port
  no_socket,  // this process could not open a socket (descriptor limit and the like)
};

// The network operations callers use, on the services given; holds nothing between calls but
// the services, so any thread may call, and calls may overlap. NetworkManager's operations are
// these on the real services.
class Network {
 public:
  explicit Network(NetworkServices services = NetworkServices::real());

  // This machine's 192.168. address: the first of _via_socket, _via_hostname and _via_platform
  // that finds one.
  std::optional<std::string> get_local_ip() const;
  Result<std::string> _via_socket() const;
  Result<std::string> _via_hostname() const;
  Result<std::string> _via_platform() const;

  bool check_port(const std::string& ip, int port, double timeout = 0.5) const;
  // check_port's attempt, telling a failed socket() apart (and printing a line for it).
  PortState port_state(const std::string& ip, int port, double timeout = 0.5) const;

  bool try_download_cert(const std::string& ip, int port = config::CERT_PORT,
                         double timeout = 2.0) const;
  // A server found at loopback or at one of this machine's own addresses may be the process of
  // any local account: the discovery and certificate ports need no privilege. It is taken only
  // when the application's port, which does, answers there too; otherwise false, with a line.
  // True at once for every other address.
  bool may_take_server_at(const std::string& ip) const;
  // keep_going, when given, is polled during the scan; once it answers false the scan ends
  // early, prints nothing more and returns no address (a stopped discovery client).
  // One scan runs at a time in the process: a second call waits for the first to end (still
  // polling keep_going), so that scans never add up to hundreds of sockets.
  std::optional<std::string> find_trovela_server(int cert_port = config::CERT_PORT,
                                                 const std::function<bool()>& keep_going = {},
                                                 const ScanOptions& options = {}) const;

 private:
  NetworkServices _services;
};

// Network's operations on the real services, by their static names: each one calls the
// process's one real Network.
class NetworkManager {
 public:
  static std::optional<std::string> get_local_ip();
  static Result<std::string> _via_socket();
  static Result<std::string> _via_hostname();
  static Result<std::string> _via_platform();

  static bool check_port(const std::string& ip, int port, double timeout = 0.5);
  static PortState port_state(const std::string& ip, int port, double timeout = 0.5);

  static bool try_download_cert(const std::string& ip, int port = config::CERT_PORT,
                                double timeout = 2.0);
  static bool may_take_server_at(const std::string& ip);
  static std::optional<std::string> find_trovela_server(
      int cert_port = config::CERT_PORT, const std::function<bool()>& keep_going = {},
      const ScanOptions& options = {});
};

}  // namespace trovela
