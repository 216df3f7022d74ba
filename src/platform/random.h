// random_unit: the launcher's one random source, for the waits that spread many tills' network
// traffic over time (the setup retry's jitter, the monitor's rescan wait). Not for secrets.
#pragma once

namespace trovela {

// A number drawn evenly from [0, 1). Safe to call from any thread: one engine, seeded once from
// the system's random device (from the clock where the system has none), behind a mutex.
double random_unit();

}  // namespace trovela
