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

namespace trovela {

struct ServerInfo {
  std::string ip;
  int app_port = config::APP_PORT;
  int cert_port = config::CERT_PORT;
};

// The 58-byte request: {"type": "DISCOVER_REQUEST", "client": "desktop_launcher"}
std::string discovery_request_payload();

// Reads one answer datagram. Yields the record of a usable answer, or nothing; *line receives
// the log line to print for an answer that is not usable (empty when none is printed).
std::optional<ServerInfo> read_discovery_answer(std::string_view bytes, std::string* line);

class DiscoveryClient {
 public:
  using FoundFn = std::function<void(const ServerInfo&)>;
  using ErrorFn = std::function<void(const std::string&)>;

  explicit DiscoveryClient(double timeout = config::DISCOVERY_TIMEOUT);
  virtual ~DiscoveryClient() = default;

  // Starts the discovery thread and returns at once. Exactly one of the callables is called,
  // once, on the discovery thread, unless stop() came first.
  virtual void discover(FoundFn on_found, ErrorFn on_error);
  // A stopped client's run ends early (its scan is cancelled) and calls neither callable.
  virtual void stop();

  double timeout;

 protected:
  // The three steps of a run; real network operations unless a test replaces them. A run takes
  // a copy when it starts, so the discovery thread never reads the client.
  struct Steps {
    std::function<std::optional<ServerInfo>(double timeout)> try_udp;
    std::function<bool(const std::string& ip, int port)> probe;
    std::function<std::optional<std::string>(int cert_port, const std::function<bool()>&)> scan;
  };

  void _run(const FoundFn& on_found, const ErrorFn& on_error);
  std::optional<ServerInfo> _try_udp();

  static Steps real_steps();
  // The body of the discovery thread; reads nothing but its arguments.
  static void run_steps(const Steps& steps, double timeout,
                        const std::shared_ptr<std::atomic<bool>>& running, const FoundFn& on_found,
                        const ErrorFn& on_error);
  static std::optional<ServerInfo> try_udp_with(double timeout);

  Steps _steps = real_steps();
  // Guards the _running pointer (discover() and stop() may come from different threads).
  std::mutex _mutex;
  // One flag per run, shared with its discovery thread, which may outlive the client.
  std::shared_ptr<std::atomic<bool>> _running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace trovela
