// Test helpers for the virtual LAN of tests/support/vlan.sh (192.168.77.0/24 in network
// namespaces), so that broadcasts and subnet scans never reach the machine's own network.
//
//   if (!is_root()) GTEST_SKIP() << kNeedsRoot;
//   VirtualLan lan("tvd", "192.168.77.10", {"192.168.77.20"});  // removed again on destruction
//   {
//     ScopedNetns in(lan.namespace_of("192.168.77.20"));
//     server = std::make_unique<HttpTestServer>("192.168.77.20", 8443);  // listens in .20
//   }
//   ScopedNetns client(lan.namespace_of("192.168.77.10"));
//   ...  // this thread, and the threads and sockets it creates, are in the client's namespace
#pragma once
#include <string>
#include <vector>

#include "platform/process.h"

namespace trovela::test {

inline constexpr const char* kNeedsRoot =
    "needs root to create network namespaces (the virtual LAN); skipped";

bool is_root();
// True when the calling thread's network namespace is not that of process 1 (or, when that
// cannot be read, not the one this process started in).
bool in_private_network_namespace();
// True when the calling thread is in the named namespace (a name under /run/netns).
bool in_network_namespace(const std::string& name);

class VirtualLan {
 public:
  // vlan.sh up: the LAN's name is prefix followed by this process's id. Throws
  // std::runtime_error with the script's output when it fails.
  VirtualLan(const std::string& prefix, const std::string& client_ip,
             const std::vector<std::string>& host_ips);
  // vlan.sh down.
  ~VirtualLan();
  VirtualLan(const VirtualLan&) = delete;
  VirtualLan& operator=(const VirtualLan&) = delete;

  const std::string& name() const { return name_; }
  const std::string& client_ip() const { return client_ip_; }
  // NAME-h<last octet>, the namespace of a host given to the constructor (NAME-r<last octet>
  // for the host of the routed subnet, 192.168.78.0/24).
  std::string namespace_of(const std::string& ip) const;
  // vlan.sh routed: a gateway host gateway_ip on the LAN leading to the one host remote_ip of
  // 192.168.78.0/24, and a route there for every host of the LAN. Throws as the constructor.
  void add_routed_host(const std::string& gateway_ip, const std::string& remote_ip);
  // The namespace with the bridge alone: no address, no route (a machine without network).
  std::string bridge_namespace() const { return name_ + "-lan"; }
  // vlan.sh exec: runs a program in the namespace of host ip, output captured.
  ProcessResult exec(const std::string& ip, const std::vector<std::string>& command) const;
  // The command line that runs argv in the namespace of host ip (for a ChildProcess).
  std::vector<std::string> in(const std::string& ip, const std::vector<std::string>& argv) const;

  static std::string script();

 private:
  std::string name_;
  std::string client_ip_;
};

// Moves the calling thread into a network namespace (a name under /run/netns) until the end
// of the scope; threads and sockets created meanwhile stay there for good. Throws
// std::runtime_error when it cannot enter; aborts the process when it cannot come back, so
// that nothing runs on a network it was not meant for.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& name);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

 private:
  int previous_fd_ = -1;
};

}  // namespace trovela::test
