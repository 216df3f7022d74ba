// One till of the fleet benchmark: the launcher's own entry and controller (discovery,
// certificate worker, monitor, with their real network steps and build-time settings) behind a
// window shell that has no window. It prints the controller's lines as the launcher does, and
// "[Fleet]" lines with the wall-clock time for its start, the application loaded, each
// connection status and each setup update (see headless_shell.h).
//
// It broadcasts and sweeps the local /24, so it refuses to run outside a network namespace made
// with `ip netns` (bench/fleet/fleet_bench.sh makes one per till):
//   ip netns exec <till namespace> fleet_till SECONDS
// and ends by itself after SECONDS.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "../private_netns.h"
#include "headless_shell.h"
#include "main.h"

namespace {

constexpr long kMaxSeconds = 3600;

using trovela::bench::inside_private_network_namespace;

std::optional<long> seconds_argument(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || value < 1 || value > kMaxSeconds) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<long> seconds = seconds_argument(argc, argv);
  if (!seconds) {
    std::fprintf(stderr, "usage: fleet_till SECONDS   (1..%ld; the till ends after that)\n",
                 kMaxSeconds);
    return 2;
  }
  if (!inside_private_network_namespace()) {
    std::fprintf(stderr,
                 "fleet_till: refusing to run outside a network namespace of its own; "
                 "run it with `ip netns exec <namespace> fleet_till SECONDS`\n");
    return 2;
  }
  trovela::fleet::report("start");
  const int status = trovela::launcher_main([&] {
    return std::make_shared<trovela::fleet::HeadlessShell>(std::chrono::seconds(*seconds));
  });
  // Background threads are never joined and may still be working, as in the launcher itself.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
