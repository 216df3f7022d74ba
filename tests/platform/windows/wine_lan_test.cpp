// Checks the Wine set-up that runs the Windows discovery and scan tests inside the virtual LAN
// (tests/platform/windows/wine_lan.sh): this process, Wine's network services included, sees
// the client namespace alone. Adapters show the client's address and loopback, never the
// machine's own; a broadcast reaches the demo server on the LAN and its answer comes back; the
// platform HTTP client fetches the server's CA certificate.
//
// wine_lan.sh passes the LAN through the environment: TROVELA_LAN_SCENE, TROVELA_LAN_CLIENT
// (this host's address), TROVELA_LAN_SERVER (the demo server's; empty when there is none) and
// TROVELA_LAN_SERVER_LOG (its request records, as a Windows path). Without them every test
// skips: nothing is sent outside the LAN's namespace.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "support/windows_env.h"
#include "support/winsock_session.h"

namespace trovela {
namespace {

using test::ScopedEnvironment;

struct Lan {
  std::string scene;  // udp: the server answers discovery; scan: it does not; empty: no server
  std::string client;
  std::string server;  // empty in the empty scene
  std::string server_log;
  bool answers_discovery() const { return scene == "udp"; }
};

// A host on the LAN in every scene, and the server itself in the udp scene alone.
constexpr const char* kHostTwenty = "192.168.77.20";

std::optional<Lan> lan_from_environment() {
  const auto scene = ScopedEnvironment::read("TROVELA_LAN_SCENE");
  const auto client = ScopedEnvironment::read("TROVELA_LAN_CLIENT");
  if (!scene || !client) return std::nullopt;
  return Lan{*scene, *client, ScopedEnvironment::read("TROVELA_LAN_SERVER").value_or(""),
             ScopedEnvironment::read("TROVELA_LAN_SERVER_LOG").value_or("")};
}

constexpr const char* kOutsideLan =
    "runs only through tests/platform/windows/wine_lan.sh, inside the virtual LAN; skipped";

struct Adapter {
  std::string name;
  std::string address;
  int prefix_length;
  bool loopback;
  bool up;
};

std::string dotted(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "?";
}

std::string narrow_name(const wchar_t* wide) {
  std::string out;
  for (; wide != nullptr && *wide != 0; ++wide) {
    out += *wide < 0x80 ? static_cast<char>(*wide) : '?';
  }
  return out;
}

// Every IPv4 unicast address of every adapter, as GetAdaptersAddresses tells it.
std::vector<Adapter> ipv4_adapters(std::string& error) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<Adapter> adapters;
  if (status != NO_ERROR) {
    error = "GetAdaptersAddresses failed: " + std::to_string(status);
    return adapters;
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) {
        continue;
      }
      adapters.push_back({narrow_name(a->FriendlyName), dotted(u->Address.lpSockaddr),
                          u->OnLinkPrefixLength, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK,
                          a->OperStatus == IfOperStatusUp});
    }
  }
  return adapters;
}

bool on_lan(const std::string& address) { return address.rfind("192.168.77.", 0) == 0; }
bool loopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

// Nothing is sent unless the adapters show the LAN's client address and nothing beyond it and
// loopback: a process that sees any other address is not where it should be.
testing::AssertionResult adapters_show_only_the_lan(const Lan& lan) {
  std::string error;
  const auto adapters = ipv4_adapters(error);
  if (!error.empty()) return testing::AssertionFailure() << error;
  bool client_seen = false;
  std::ostringstream listing;
  for (const Adapter& a : adapters) {
    listing << "\n  " << a.name << ": " << a.address << "/" << a.prefix_length
            << (a.loopback ? " loopback" : "") << (a.up ? " up" : " down");
    if (a.address == lan.client) client_seen = true;
  }
  for (const Adapter& a : adapters) {
    if (!loopback(a.address) && a.address != lan.client) {
      return testing::AssertionFailure()
             << "an address outside the client's: " << a.address << listing.str();
    }
  }
  if (!client_seen) {
    return testing::AssertionFailure() << "no adapter has " << lan.client << listing.str();
  }
  return testing::AssertionSuccess() << listing.str();
}

class WineLan : public testing::Test {
 protected:
  void SetUp() override {
    const auto found = lan_from_environment();
    if (!found) GTEST_SKIP() << kOutsideLan;
    lan_ = *found;
    ASSERT_TRUE(lan_.scene == "udp" || lan_.scene == "scan" || lan_.scene == "empty") << lan_.scene;
    ASSERT_TRUE(on_lan(lan_.client) && (lan_.server.empty() || on_lan(lan_.server)))
        << "the LAN's addresses are not in 192.168.77.0/24: " << lan_.client << ", " << lan_.server;
    ASSERT_EQ(lan_.server.empty(), lan_.scene == "empty");
    test::winsock_session();
  }

  Lan lan_;
};

TEST_F(WineLan, AdaptersShowTheClientNamespaceAlone) {
  const auto result = adapters_show_only_the_lan(lan_);
  EXPECT_TRUE(result);
  std::cout << "[ info ] adapters under Wine:" << result.message() << "\n";
  std::string error;
  for (const Adapter& a : ipv4_adapters(error)) {
    if (a.address != lan_.client) continue;
    EXPECT_FALSE(a.loopback) << a.name;
    EXPECT_TRUE(a.up) << a.name;
    EXPECT_EQ(a.prefix_length, 24) << a.name;
  }
}

struct Socket {
  SOCKET s = INVALID_SOCKET;
  Socket() : s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

sockaddr_in endpoint(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// The request the launcher broadcasts, byte for byte, and the demo server's answer to it.
constexpr const char* kRequest = R"({"type": "DISCOVER_REQUEST", "client": "desktop_launcher"})";

std::string expected_answer(const std::string& server) {
  return R"({"type":"DISCOVER_RESPONSE","server_ip":")" + server +
         R"(","app_port":443,"cert_port":8443})";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(WineLan, BroadcastReachesTheDemoServerAndItsAnswerComesBack) {
  if (!lan_.answers_discovery()) GTEST_SKIP() << "no server answers discovery in this scene";
  ASSERT_TRUE(adapters_show_only_the_lan(lan_)) << "refusing to send anything";
  struct Case {
    const char* name;
    std::string destination;
    int local_port;  // 0: any
  };
  const std::vector<Case> cases = {
      {"limited broadcast from the discovery port", "255.255.255.255", 37021},
      {"limited broadcast from any port", "255.255.255.255", 0},
      {"the LAN's directed broadcast", "192.168.77.255", 0},
      {"the server's own address", lan_.server, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket;
    ASSERT_NE(socket.s, INVALID_SOCKET) << WSAGetLastError();
    const BOOL on = TRUE;
    ASSERT_EQ(::setsockopt(socket.s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                           sizeof on),
              0);
    // The server answers at once; the long wait is for a busy machine. (Winsock takes
    // milliseconds.)
    const DWORD timeout_ms = 20000;
    ASSERT_EQ(::setsockopt(socket.s, SOL_SOCKET, SO_RCVTIMEO,
                           reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms),
              0);
    sockaddr_in local = endpoint("0.0.0.0", c.local_port);
    ASSERT_EQ(::bind(socket.s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
        << WSAGetLastError();
    int local_size = sizeof local;
    ASSERT_EQ(::getsockname(socket.s, reinterpret_cast<sockaddr*>(&local), &local_size), 0);
    const int source_port = ntohs(local.sin_port);

    const sockaddr_in to = endpoint(c.destination, 37020);
    const std::string request = kRequest;
    ASSERT_EQ(::sendto(socket.s, request.data(), static_cast<int>(request.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<int>(request.size()))
        << WSAGetLastError();
    char buffer[1025];
    sockaddr_in from{};
    int from_size = sizeof from;
    const int n = ::recvfrom(socket.s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &from_size);
    ASSERT_GT(n, 0) << "no answer, Winsock error " << WSAGetLastError();
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), expected_answer(lan_.server));
    EXPECT_EQ(dotted(reinterpret_cast<sockaddr*>(&from)), lan_.server);
    EXPECT_EQ(ntohs(from.sin_port), 37020);

    // The server saw the request come from the client's address and the port it was sent from.
    if (!lan_.server_log.empty()) {
      const std::string record =
          "udp DISCOVER_REQUEST - " + lan_.client + ":" + std::to_string(source_port) + " answered";
      std::string log;
      for (int i = 0; i < 1000 && log.find(record) == std::string::npos; ++i) {
        log = read_text(lan_.server_log);
        if (log.find(record) == std::string::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      EXPECT_NE(log.find(record), std::string::npos) << record << "\nin:\n" << log;
    }
  }
}

TEST_F(WineLan, BroadcastWithoutTheSocketOptionIsRefused) {
  ASSERT_TRUE(adapters_show_only_the_lan(lan_)) << "refusing to send anything";
  Socket socket;
  ASSERT_NE(socket.s, INVALID_SOCKET);
  const sockaddr_in to = endpoint("255.255.255.255", 37020);
  const std::string request = kRequest;
  EXPECT_EQ(::sendto(socket.s, request.data(), static_cast<int>(request.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
}

// What the discovery socket meets when nothing answers: the receive time-out in milliseconds
// (without a server answering discovery, the discovery port itself stays silent).
// After a datagram to a closed port, Windows turns the port-unreachable report into
// WSAECONNRESET on the next receive; Wine, like Linux, ignores it on an unconnected socket and
// the receive times out. A broadcast draws no such report on either.
TEST_F(WineLan, SilenceEndsInTheReceiveTimeout) {
  ASSERT_TRUE(adapters_show_only_the_lan(lan_)) << "refusing to send anything";
  struct Case {
    const char* name;
    std::string destination;
    int port;
    int on_windows;  // what the receive fails with
    int under_wine;
  };
  std::vector<Case> cases = {
      {"broadcast to a port nobody listens on", "255.255.255.255", 37029, WSAETIMEDOUT,
       WSAETIMEDOUT},
      {"a closed port of a host", kHostTwenty, 37029, WSAECONNRESET, WSAETIMEDOUT},
  };
  if (!lan_.answers_discovery()) {
    cases.push_back(
        {"broadcast to the discovery port", "255.255.255.255", 37020, WSAETIMEDOUT, WSAETIMEDOUT});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket;
    ASSERT_NE(socket.s, INVALID_SOCKET);
    const BOOL on = TRUE;
    ASSERT_EQ(::setsockopt(socket.s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                           sizeof on),
              0);
    const DWORD timeout_ms = 300;
    ASSERT_EQ(::setsockopt(socket.s, SOL_SOCKET, SO_RCVTIMEO,
                           reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms),
              0);
    const sockaddr_in to = endpoint(c.destination, c.port);
    const std::string request = kRequest;
    ASSERT_EQ(::sendto(socket.s, request.data(), static_cast<int>(request.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<int>(request.size()))
        << WSAGetLastError();
    char buffer[64];
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(socket.s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    const int error = WSAGetLastError();
    const double waited =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_EQ(error, test::running_under_wine() ? c.under_wine : c.on_windows);
    std::cout << "[ figure ] " << c.name << ": Winsock error " << error << " after " << waited
              << " ms (time-out 300 ms)\n";
  }
}

TEST_F(WineLan, HttpClientReachesTheServerOnTheLan) {
  ASSERT_TRUE(adapters_show_only_the_lan(lan_)) << "refusing to send anything";
  struct Case {
    const char* name;
    std::string url;
    HttpErrorKind kind;
    long status;
  };
  std::vector<Case> cases;
  if (!lan_.server.empty()) {
    cases = {
        {"certificate endpoint", "http://" + lan_.server + ":8443/ca.crt", HttpErrorKind::none,
         200},
        {"unknown path", "http://" + lan_.server + ":8443/nothing", HttpErrorKind::none, 404},
        {"closed port", "http://" + lan_.server + ":9443/ca.crt", HttpErrorKind::connect_failed, 0},
    };
  }
  if (lan_.server != kHostTwenty) {
    cases.push_back({"a host that serves nothing",
                     std::string("http://") + kHostTwenty + ":8443/ca.crt",
                     HttpErrorKind::connect_failed, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.timeout = 3.0;
    request.total_timeout = 10.0;
    const HttpResponse response = http_get(request);
    EXPECT_EQ(response.error_kind, c.kind) << response.error;
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << response.body;
      EXPECT_NE(response.body.find("-----END CERTIFICATE-----"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace trovela
