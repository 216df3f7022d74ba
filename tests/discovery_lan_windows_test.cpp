// Discovery, the scan and the port check of the Windows build on a virtual LAN: run only by
// tests/platform/windows/lan_wine.sh, inside the client namespace (192.168.77.10) with a
// wineserver of its own there, while the server host (.20) answers the broadcast on UDP 37020
// and serves the CA on HTTP 8443.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "discovery.h"
#include "network.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClient = "192.168.77.10";
constexpr const char* kServer = "192.168.77.20";

// The broadcast and the sweep must never reach the machine's own network: outside the
// script's namespace (no marker, or another local address) nothing is sent.
void require_the_virtual_lan() {
  const char* marker = std::getenv("TROVELA_LAN_CLIENT");
  if (marker == nullptr || std::string(marker) != kClient) {
    GTEST_SKIP() << "runs only inside the virtual LAN (tests/platform/windows/lan_wine.sh)";
  }
  const std::optional<std::string> local = NetworkManager::get_local_ip();
  if (local != kClient) {
    GTEST_FAIL() << "not in the client namespace: local address " << local.value_or("none");
  }
}

TEST(DiscoveryOnLan, TheBroadcastAnswerIsConfirmed) {
  require_the_virtual_lan();
  if (testing::Test::IsSkipped() || testing::Test::HasFailure()) return;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ServerInfo> found;
  std::optional<std::string> error;
  DiscoveryClient client(3.0);
  testing::internal::CaptureStdout();
  client.discover(
      [&](const ServerInfo& info) {
        std::lock_guard lock(mutex);
        found = info;
        changed.notify_all();
      },
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        error = text;
        changed.notify_all();
      });
  bool called;
  {
    std::unique_lock lock(mutex);
    called = changed.wait_for(lock, 120s, [&] { return found || error; });
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(called) << out;
  std::lock_guard lock(mutex);
  ASSERT_TRUE(found) << error.value_or("") << "\n" << out;
  EXPECT_EQ(found->ip, kServer);
  EXPECT_EQ(found->app_port, 443);
  EXPECT_EQ(found->cert_port, 8443);
  EXPECT_NE(out.find("[Discovery] Bound to port 37021"), std::string::npos) << out;
  EXPECT_NE(out.find("[Discovery] Received response from ('192.168.77.20', 37020)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Discovery] ✅ Verified via UDP: 192.168.77.20"), std::string::npos) << out;
}

TEST(ScanOnLan, TheSweepFindsTheServer) {
  require_the_virtual_lan();
  if (testing::Test::IsSkipped() || testing::Test::HasFailure()) return;
  testing::internal::CaptureStdout();
  const std::optional<std::string> found = NetworkManager::find_trovela_server();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(found, kServer) << out;
  EXPECT_NE(out.find("[Network] Local IP: 192.168.77.10"), std::string::npos) << out;
}

TEST(PortCheckOnLan, OpenAndClosedPortsOfTheServer) {
  require_the_virtual_lan();
  if (testing::Test::IsSkipped() || testing::Test::HasFailure()) return;
  EXPECT_TRUE(NetworkManager::check_port(kServer, 8443, 2.0));
  EXPECT_FALSE(NetworkManager::check_port(kServer, 9, 2.0));
  EXPECT_EQ(NetworkManager::port_state(kServer, 9, 2.0), PortState::closed);
}

}  // namespace
}  // namespace trovela
