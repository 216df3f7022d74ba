// A server discovery that records its calls and keeps the callables for the test to call.
#pragma once
#include <memory>
#include <mutex>
#include <utility>

#include "discovery.h"
#include "support/recorder.h"

namespace trovela::test {

// discover() records the call and keeps the callables; nothing runs until the test calls them.
class FakeDiscovery final : public ServerDiscovery {
 public:
  explicit FakeDiscovery(std::shared_ptr<Recorder> recorder, DiscoveryOptions asked = {})
      : options(asked), _recorder(std::move(recorder)) {}

  void discover(FoundFn on_found, ErrorFn on_error) override;
  void stop() override;

  FoundFn found() const;
  ErrorFn error() const;
  bool stopped() const;

  const DiscoveryOptions options;  // as the controller asked for this search

 private:
  std::shared_ptr<Recorder> _recorder;
  mutable std::mutex _mutex;
  FoundFn _found;
  ErrorFn _error;
  bool _stopped = false;
};

}  // namespace trovela::test
