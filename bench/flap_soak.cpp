// The flap soak: the flapping-port run of the fault tests (tests/faults/flap_run.h) for as
// long as asked, reporting the monitor process's memory, descriptors and threads at the start
// and at the end and the number of lost and back reports. Not a test; needs root, and builds
// its own virtual LAN, so nothing it sends reaches the machine's own network.
//
//   flap_soak [SECONDS [SEED]]     (default 600 s)
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "faults/flap_run.h"

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::cerr << "flap_soak: needs root (network namespaces)\n";
    return 77;
  }
  trovela::test::FlapOptions options;
  options.seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  options.seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
  options.lan = "tvs";
  if (options.seconds <= 0) {
    std::cerr << "usage: flap_soak [SECONDS [SEED]]\n";
    return 2;
  }
  const trovela::test::FlapReport report = trovela::test::run_flap(options);
  std::cout << trovela::test::describe(report);
  return report.error.empty() && report.problems.empty() ? 0 : 1;
}
