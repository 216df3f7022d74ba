// The controller's services as its tests fake them: a window shell and window, discovery clients
// and monitors, a certificate-worker starter, a CA fetch, a sleep that records the waits asked
// for and a retry clock that stands still, all writing into one Recorder.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "certificate.h"
#include "support/fake_server_discovery.h"
#include "support/fake_server_watch.h"
#include "support/fake_window.h"
#include "support/fake_window_shell.h"
#include "support/recorder.h"

namespace trovela::test {

// Everything one controller under test talks to, wired to one Recorder. Made by make_world();
// the services it hands out keep it alive. Set the public knobs before the controller runs.
class FakeWorld : public std::enable_shared_from_this<FakeWorld> {
 public:
  FakeWorld();

  AppServices services();

  // Sleep: records "sleep" with the seconds asked for; really sleeps real_sleep (default
  // none); then runs on_sleep, if set, with the seconds (outside any lock of the fakes).
  std::chrono::microseconds real_sleep{0};
  std::function<void(double)> on_sleep;

  // Certificate starter: records "cert.start" (ip, port) and keeps the callables; throws
  // start_failure's exception when set.
  std::function<void()> start_failure;
  CertificateWorker::ProgressFn cert_progress() const;
  CertificateWorker::CompleteFn cert_complete() const;
  CertificateWorker::ErrorFn cert_error() const;

  // CA fetched again: records "ca.fetch" (ip, port) and answers fetch_answer's result, by
  // default a path under CERT_PATH named for ip (the file itself is not made).
  std::function<FetchedCa(const std::string& ip)> fetch_answer;

  // The retry's clock stands still until advance(); the wait on it polls every millisecond
  // of real time, so a timer fires soon after the test has moved the clock past its time.
  // random() answers random_value.
  void advance(std::chrono::milliseconds by);
  std::atomic<double> random_value{0.5};
  // wall_clock answers this (set before the controller runs): 2027-01-02 21:30:05 UTC.
  std::chrono::system_clock::time_point wall_time =
      std::chrono::system_clock::from_time_t(1798925405);

  std::shared_ptr<FakeDiscovery> discovery(std::size_t index) const;  // in creation order
  std::size_t discovery_count() const;
  std::shared_ptr<FakeMonitor> monitor(std::size_t index) const;
  std::size_t monitor_count() const;

  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<FakeShell> shell;

 private:
  mutable std::mutex _mutex;
  std::vector<std::shared_ptr<FakeDiscovery>> _discoveries;
  std::vector<std::shared_ptr<FakeMonitor>> _monitors;
  AppServices::Clock::time_point _now{};
  CertificateWorker::ProgressFn _progress;
  CertificateWorker::CompleteFn _complete;
  CertificateWorker::ErrorFn _error;
};

std::shared_ptr<FakeWorld> make_world();

// Controllers under test live until the process ends, as the real one does: background
// threads (re-inject, stress) may still hold them when a test returns.
TrovelaApp& keep_alive(std::unique_ptr<TrovelaApp> app);

}  // namespace trovela::test
