/*
 * Turns each call into one Recorder event and does nothing more: it keeps no address and calls
 * none of the controller's callables.
 */
#include "support/fake_server_watch.h"

namespace trovela::test {

void FakeMonitor::set_server_ip(const std::string& ip) {
  _recorder->add("monitor.set_server_ip", ip);
}
void FakeMonitor::watch_lost(const std::string& ip) { _recorder->add("monitor.watch_lost", ip); }
void FakeMonitor::start() { _recorder->add("monitor.start"); }
void FakeMonitor::stop() { _recorder->add("monitor.stop"); }
void FakeMonitor::check_now() { _recorder->add("monitor.check_now"); }

}  // namespace trovela::test
