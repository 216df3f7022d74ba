// DiscoveryClient: the server named for this till, then one UDP broadcast query confirmed by a
// certificate probe, with the subnet scan as fallback, on a background thread of its own (the
// discovery thread). find_without_sweep is the part before the scan, which the monitor's
// rescans share.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "platform/result.h"
#include "remembered_server.h"

namespace trovela {

struct ServerInfo {
  std::string ip;
  int app_port = config::APP_PORT;
  int cert_port = config::CERT_PORT;
  // Found at the server named for this till: its cert_port is the one named, which the
  // certificate download then uses (an announced or swept port never is).
  bool named = false;
};

// The 58-byte request: {"type": "DISCOVER_REQUEST", "client": "desktop_launcher"}
std::string discovery_request_payload();

// Reads one answer datagram: the record of a usable answer, or a failure whose text is the log
// line to print for it (empty for the unusable answers that print none).
Result<ServerInfo> read_discovery_answer(std::string_view bytes);

// What a discovery run does to the world: the real network operations by default, fakes in
// tests. A run takes a copy when it starts, so the discovery thread never reads the client.
struct DiscoveryServices {
  // One broadcast query with the client's time-out (prints its own lines).
  std::function<std::optional<ServerInfo>(double timeout)> try_udp;
  // The certificate probe that confirms an answer.
  std::function<bool(const std::string& ip, int port)> probe;
  // The subnet scan, polling keep_going.
  std::function<std::optional<std::string>(int cert_port, const std::function<bool()>&)> scan;
  // The server named for this till ("trovela --server"), read when a search starts; empty or
  // nothing: none, and the search begins with the broadcast.
  std::function<std::optional<NamedServer>()> named_server;
  // A host name (or address text) into the IPv4 address to probe (prints its failure).
  std::function<std::optional<std::string>(const std::string& host)> resolve;
  // Waits up to the time given, ending early once keep_going answers false; empty: no wait.
  std::function<void(std::chrono::milliseconds, const std::function<bool()>& keep_going)> pause;

  static DiscoveryServices real();
};

// The part of every search for the server that costs the LAN no sweep: the certificate
// endpoint of the server named for this till, then one broadcast query confirmed by a probe
// of the announced address. The confirmed server, or nothing (then the caller sweeps). Polls
// keep_going between steps and returns nothing once it answers false. Prints its lines.
std::optional<ServerInfo> find_without_sweep(const DiscoveryServices& services, double timeout,
                                             const std::function<bool()>& keep_going = {});

// How one search runs beyond the defaults of a start.
struct DiscoveryOptions {
  // A random wait between a broadcast that found nothing and the sweep, so that tills retrying
  // at the same moment spread their sweeps; the broadcast itself goes out at once.
  std::chrono::milliseconds sweep_wait{0};

  bool operator==(const DiscoveryOptions&) const = default;
};

// What the controller asks of a search for the server. DiscoveryClient is the one the launcher
// runs; the controller's tests stand a recording one in.
class ServerDiscovery {
 public:
  using FoundFn = std::function<void(const ServerInfo&)>;
  using ErrorFn = std::function<void(const std::string&)>;

  ServerDiscovery() = default;
  ServerDiscovery(const ServerDiscovery&) = delete;
  ServerDiscovery& operator=(const ServerDiscovery&) = delete;
  virtual ~ServerDiscovery() = default;

  // Starts the search and returns at once. Exactly one of the callables is called, once, on
  // the search's own thread, unless stop() came first.
  virtual void discover(FoundFn on_found, ErrorFn on_error) = 0;
  // A stopped search ends early and calls neither callable.
  virtual void stop() = 0;
};

class DiscoveryClient final : public ServerDiscovery {
 public:
  explicit DiscoveryClient(double timeout = config::DISCOVERY_TIMEOUT,
                           DiscoveryServices services = DiscoveryServices::real(),
                           DiscoveryOptions options = {});

  // Starts the discovery thread and returns at once. Exactly one of the callables is called,
  // once, on the discovery thread, unless stop() came first.
  void discover(FoundFn on_found, ErrorFn on_error) override;
  // A stopped client's run ends early (its scan is cancelled) and calls neither callable.
  void stop() override;

  double timeout;

  // One broadcast query on the real network, the first step of a run: the request to
  // 255.255.255.255:BROADCAST_PORT from LISTEN_PORT, then one answer of at most 1024 bytes
  // within timeout seconds. Prints its lines.
  static std::optional<ServerInfo> _try_udp(double timeout);

 private:
  // The body of the discovery thread; reads nothing but its arguments (the thread may outlive
  // the client).
  static void _run(const DiscoveryServices& services, double timeout,
                   const DiscoveryOptions& options,
                   const std::shared_ptr<std::atomic<bool>>& running, const FoundFn& on_found,
                   const ErrorFn& on_error);

  DiscoveryServices _services;
  DiscoveryOptions _options;
  // Guards the _running pointer (discover() and stop() may come from different threads).
  std::mutex _mutex;
  // One flag per run, shared with its discovery thread, which may outlive the client.
  std::shared_ptr<std::atomic<bool>> _running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace trovela
