// A server watch that records its calls; the controller's callables stay in its public slots.
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "ip_monitor.h"
#include "support/recorder.h"

namespace trovela::test {

// Records its calls; the controller's callables stay in the public slots for the test to call.
class FakeMonitor final : public ServerWatch {
 public:
  explicit FakeMonitor(std::shared_ptr<Recorder> recorder) : _recorder(std::move(recorder)) {}

  void set_server_ip(const std::string& ip) override;
  void watch_lost(const std::string& ip) override;
  void start() override;
  void stop() override;
  void check_now() override;

 private:
  std::shared_ptr<Recorder> _recorder;
};

}  // namespace trovela::test
