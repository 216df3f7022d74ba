// Discovery, the scan and the port check of the Windows build on a virtual LAN: run only by
// tests/platform/windows/wine_lan.sh, inside the client namespace (192.168.77.10) with a
// wineserver of its own there, once per scene:
//   udp    the demo server on .20 answers the broadcast: discovery confirms it over UDP
//   scan   the demo server on .40 ignores the broadcast, .20 serves nothing: the scan finds it
//   empty  only .20, which serves nothing: no server, and the port check finds the port closed
// The script passes the scene in the environment (TROVELA_LAN_SCENE, TROVELA_LAN_CLIENT,
// TROVELA_LAN_SERVER, empty in the empty scene); without it every test skips.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery.h"
#include "network.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;

// A host in every scene; the server itself in the udp scene alone.
constexpr const char* kHostTwenty = "192.168.77.20";

struct Lan {
  std::string scene;
  std::string client;
  std::string server;  // empty: no server on the LAN
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool on_lan(const std::string& address) { return address.rfind("192.168.77.", 0) == 0; }

class OnLan : public testing::Test {
 protected:
  // The broadcast and the sweep must never reach the machine's own network: outside the
  // script's namespace (no scene, or another local address) nothing is sent.
  void SetUp() override {
    lan_ = {environment("TROVELA_LAN_SCENE"), environment("TROVELA_LAN_CLIENT"),
            environment("TROVELA_LAN_SERVER")};
    if (lan_.scene.empty() || lan_.client.empty()) {
      GTEST_SKIP() << "runs only inside the virtual LAN (tests/platform/windows/wine_lan.sh)";
    }
    ASSERT_TRUE(lan_.scene == "udp" || lan_.scene == "scan" || lan_.scene == "empty")
        << "unknown scene " << lan_.scene;
    ASSERT_TRUE(on_lan(lan_.client) && (lan_.server.empty() || on_lan(lan_.server)))
        << "the LAN's addresses are not in 192.168.77.0/24: " << lan_.client << ", " << lan_.server;
    ASSERT_EQ(lan_.server.empty(), lan_.scene == "empty") << lan_.scene;
    const std::optional<std::string> local = NetworkManager::get_local_ip();
    ASSERT_EQ(local, lan_.client) << "not in the client namespace: local address "
                                  << local.value_or("none") << "; refusing to send anything";
  }

  Lan lan_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(OnLan, DiscoveryFindsWhatTheSceneHolds) {
  struct Expected {
    std::optional<std::string> server;  // nullopt: the run ends in the error
    std::vector<std::string> lines;     // printed, in any order
    std::vector<std::string> absent;    // never printed
  };
  const std::string from = "[Discovery] Received response from ('" + lan_.server + "', 37020)";
  const Expected expected = [&]() -> Expected {
    if (lan_.scene == "udp") {
      return {lan_.server,
              {"[Discovery] Bound to port 37021", from,
               "[Discovery] ✅ Verified via UDP: " + lan_.server},
              {"[Discovery] UDP failed, scanning network..."}};
    }
    if (lan_.scene == "scan") {
      return {lan_.server,
              {"[Discovery] Bound to port 37021", "[Discovery] UDP timeout - no response received",
               "[Discovery] UDP failed, scanning network...",
               "[Discovery] ✅ Found via scan: " + lan_.server},
              {"[Discovery] Received response from", "[Discovery] ✅ Verified via UDP"}};
    }
    return {std::nullopt,
            {"[Discovery] UDP timeout - no response received",
             "[Discovery] UDP failed, scanning network...", "[Discovery] ❌ No server found"},
            {"[Discovery] Received response from", "[Discovery] ✅"}};
  }();

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ServerInfo> found;
  std::optional<std::string> error;
  // The demo server answers at once; the long wait is for a busy machine, and only the scenes
  // without an answer sit it out.
  DiscoveryClient client(lan_.scene == "udp" ? 10.0 : 3.0);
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
    // A bound on the wait, not a figure: a run that never reports fails instead of hanging.
    std::unique_lock lock(mutex);
    called = changed.wait_for(lock, 180s, [&] { return found || error; });
  }
  if (!called) client.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(called) << "discovery did not report\n" << out;
  std::lock_guard lock(mutex);
  if (expected.server) {
    ASSERT_TRUE(found) << error.value_or("") << "\n" << out;
    EXPECT_EQ(found->ip, *expected.server);
    EXPECT_EQ(found->app_port, 443);
    EXPECT_EQ(found->cert_port, 8443);
  } else {
    EXPECT_FALSE(found) << found->ip << "\n" << out;
    EXPECT_EQ(error, "No Trovela server found on the network") << out;
  }
  for (const std::string& line : expected.lines)
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  for (const std::string& line : expected.absent)
    EXPECT_FALSE(contains(out, line)) << line << "\n" << out;
}

TEST_F(OnLan, TheSweepFindsTheServerOrNothing) {
  testing::internal::CaptureStdout();
  const std::optional<std::string> found = NetworkManager::find_trovela_server();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "[Network] Local IP: " + lan_.client)) << out;
  EXPECT_TRUE(contains(out, "[Network] Scanning 192.168.77.x")) << out;
  if (lan_.server.empty()) {
    EXPECT_EQ(found, std::nullopt) << out;
    EXPECT_TRUE(contains(out, "[Network] ❌ Server not found (scanned ")) << out;
  } else {
    EXPECT_EQ(found, lan_.server) << out;
    EXPECT_TRUE(contains(out, "[Network] ✅ Found server: " + lan_.server)) << out;
  }
}

TEST_F(OnLan, PortCheckTellsOpenFromClosed) {
  struct Case {
    std::string ip;
    int port;
    PortState state;
  };
  std::vector<Case> cases;
  if (!lan_.server.empty()) {
    cases.push_back({lan_.server, 8443, PortState::open});
    cases.push_back({lan_.server, 9, PortState::closed});
  }
  if (lan_.server != kHostTwenty) {
    // A host that is up and serves nothing: refused, not timed out.
    cases.push_back({kHostTwenty, 8443, PortState::closed});
  }
  // An address of the LAN without a host: nobody answers the neighbour query.
  cases.push_back({"192.168.77.99", 8443, PortState::closed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
    EXPECT_EQ(NetworkManager::port_state(c.ip, c.port, 2.0), c.state);
    EXPECT_EQ(NetworkManager::check_port(c.ip, c.port, 2.0), c.state == PortState::open);
  }
}

}  // namespace
}  // namespace trovela
