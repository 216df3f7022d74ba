// Times subnet scans (find_trovela_server) and prints the elapsed seconds: the first scan of
// a start (as fast as the build allows) and the paced scan of the monitor's rescans.
//
// The scan sweeps the local /24, so this program runs only inside a network namespace made
// for the purpose (a virtual LAN), never on the machine's own network:
//   ip netns exec <client namespace> scan_bench [cert_port] [runs]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "network.h"
#include "private_netns.h"

using trovela::bench::inside_private_network_namespace;

int main(int argc, char** argv) {
  if (!inside_private_network_namespace()) {
    std::fprintf(stderr,
                 "scan_bench: refusing to run outside a network namespace of its own; "
                 "run it with `ip netns exec <namespace> scan_bench`\n");
    return 2;
  }
  const int port = argc > 1 ? std::atoi(argv[1]) : trovela::config::CERT_PORT;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  const struct {
    const char* name;
    bool paced;
    int concurrency;
  } kinds[] = {
      {"first scan", false, trovela::build::kScanConcurrency},
      {"paced rescan", true, trovela::build::kRescanConcurrency},
  };
  for (const auto& kind : kinds) {
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto found = trovela::NetworkManager::find_trovela_server(
          port, {}, trovela::ScanOptions{.paced = kind.paced});
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      std::printf("scan_bench: %s, run %d: %.3f s, result %s (concurrency %d)\n", kind.name,
                  run + 1, elapsed.count(), found ? found->c_str() : "none", kind.concurrency);
      std::fflush(stdout);
    }
  }
  return 0;
}
