#include "support/fake_server_discovery.h"

namespace trovela::test {

// The callables are in place before "discover" is recorded, so a test that waits for the event
// from another thread can call them at once.
void FakeDiscovery::discover(FoundFn on_found, ErrorFn on_error) {
  {
    std::lock_guard lock(_mutex);
    _found = std::move(on_found);
    _error = std::move(on_error);
  }
  _recorder->add("discover");
}

void FakeDiscovery::stop() {
  _recorder->add("discovery.stop");
  std::lock_guard lock(_mutex);
  _stopped = true;
}

ServerDiscovery::FoundFn FakeDiscovery::found() const {
  std::lock_guard lock(_mutex);
  return _found;
}

ServerDiscovery::ErrorFn FakeDiscovery::error() const {
  std::lock_guard lock(_mutex);
  return _error;
}

bool FakeDiscovery::stopped() const {
  std::lock_guard lock(_mutex);
  return _stopped;
}

}  // namespace trovela::test
