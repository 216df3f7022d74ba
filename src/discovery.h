// DiscoveryClient: one UDP broadcast query, confirmed by a certificate probe, with the subnet
// scan as fallback, on a background thread of its own (the discovery thread).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "platform/result.h"

namespace trovela {

struct ServerInfo {
  std::string ip;
  int app_port = config::APP_PORT;
  int cert_port = config::CERT_PORT;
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

  static DiscoveryServices real();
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
                           DiscoveryServices services = DiscoveryServices::real());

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
                   const std::shared_ptr<std::atomic<bool>>& running, const FoundFn& on_found,
                   const ErrorFn& on_error);

  DiscoveryServices _services;
  // Guards the _running pointer (discover() and stop() may come from different threads).
  std::mutex _mutex;
  // One flag per run, shared with its discovery thread, which may outlive the client.
  std::shared_ptr<std::atomic<bool>> _running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace trovela
