// The flapping-port run shared by its fault test and bench/flap_soak: on a virtual LAN of its
// own (client 192.168.77.10, server 192.168.77.20), the fault server keeps the certificate
// endpoint up and opens and closes port 443 every 1-2 s, while an IPMonitor(1) with its real
// steps watches the server from the client's namespace. Each of the monitor's checks is
// recorded with what it saw, so the run is judged against what the monitor could know, not
// against how often a check happened to meet an open or a closed port. Needs root.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "faults/fault_support.h"

namespace trovela::test {

struct FlapOptions {
  int seconds = 60;         // how long port 443 flaps
  unsigned seed = 1;        // of the fault server's phase lengths
  std::string lan = "tvp";  // prefix of the virtual LAN's name
};

struct FlapEvent {
  std::string kind;  // "lost", "back" or "found <ip>"
  long long at_ms;   // CLOCK_MONOTONIC
};

// One check of port 443 by the monitor: what the connect said, and when it ran.
struct FlapCheck {
  bool open = false;
  long long begin_ms = 0;  // CLOCK_MONOTONIC
  long long end_ms = 0;
};

struct FlapReport {
  std::string error;              // why the run could not be made; empty when it was
  std::vector<FlapEvent> events;  // the monitor's callbacks, in order
  std::vector<FlapEvent> phases;  // "up" / "down" of port 443, from the fault server
  std::vector<FlapCheck> checks;  // the monitor's checks, in order
  // This process as each check begins, where the monitor has no scan running and no socket
  // open: the first, the one a third into the run (the heap has settled by then: what one scan
  // allocates and frees is in use) and the last.
  ProcessFigures first;
  ProcessFigures start;
  ProcessFigures end;
  std::size_t samples = 0;
  std::vector<long> rss_kib;  // at every check, in order
  bool back_at_end = false;   // a "back" came once 443 stayed open
  // Checks that do not agree with the port, and reports that do not follow the checks.
  std::vector<std::string> problems;
  int lost = 0;
  int back = 0;
  int found = 0;
  double seconds = 0;  // the whole run
};

FlapReport run_flap(const FlapOptions& options);

// One line per figure, for the test's output and the soak's.
std::string describe(const FlapReport& report);

}  // namespace trovela::test
