// The local-address command's row for each system, with the command's output as a real
// machine prints it; these tests run on every platform the units build for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "network.h"

namespace trovela {
namespace {

// `ipconfig` of an English Windows 11 with a virtual adapter before the Wi-Fi: the first
// 192.168 address anywhere wins, whichever adapter it belongs to.
const char* const kIpconfigWindows11 =
    "\r\n"
    "Windows IP Configuration\r\n"
    "\r\n"
    "\r\n"
    "Ethernet adapter vEthernet (Default Switch):\r\n"
    "\r\n"
    "   Connection-specific DNS Suffix  . : \r\n"
    "   Link-local IPv6 Address . . . . . : fe80::5d1c:3a9e:8f42:b1d7%28\r\n"
    "   IPv4 Address. . . . . . . . . . . : 172.27.96.1\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.240.0\r\n"
    "   Default Gateway . . . . . . . . . : \r\n"
    "\r\n"
    "Ethernet adapter Ethernet:\r\n"
    "\r\n"
    "   Media State . . . . . . . . . . . : Media disconnected\r\n"
    "   Connection-specific DNS Suffix  . : \r\n"
    "\r\n"
    "Wireless LAN adapter Wi-Fi:\r\n"
    "\r\n"
    "   Connection-specific DNS Suffix  . : fritz.box\r\n"
    "   IPv6 Address. . . . . . . . . . . : 2a02:8108:1c40:5e00::1b2f\r\n"
    "   Link-local IPv6 Address . . . . . : fe80::a4b3:91ff:fe27:6c10%12\r\n"
    "   IPv4 Address. . . . . . . . . . . : 192.168.178.42\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
    "   Default Gateway . . . . . . . . . : fe80::3a10:d5ff:fe2e:9c1b%12\r\n"
    "                                       192.168.178.1\r\n"
    "\r\n"
    "Ethernet adapter Bluetooth Network Connection:\r\n"
    "\r\n"
    "   Media State . . . . . . . . . . . : Media disconnected\r\n"
    "   Connection-specific DNS Suffix  . : \r\n";

// `ipconfig` of Windows 10 on a till wired to its store network, one adapter.
const char* const kIpconfigWindows10 =
    "\r\n"
    "Windows IP Configuration\r\n"
    "\r\n"
    "\r\n"
    "Ethernet adapter Ethernet0:\r\n"
    "\r\n"
    "   Connection-specific DNS Suffix  . : store.local\r\n"
    "   Link-local IPv6 Address . . . . . : fe80::e1a4:77c2:5b0d:3f19%6\r\n"
    "   IPv4 Address. . . . . . . . . . . : 192.168.1.57\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
    "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n";

// The same machine on a 10.x network only: no 192.168 address at all.
const char* const kIpconfigNoLan =
    "\r\n"
    "Windows IP Configuration\r\n"
    "\r\n"
    "\r\n"
    "Ethernet adapter Ethernet0:\r\n"
    "\r\n"
    "   Connection-specific DNS Suffix  . : corp.example\r\n"
    "   IPv4 Address. . . . . . . . . . . : 10.20.30.40\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n"
    "   Default Gateway . . . . . . . . . : 10.20.0.1\r\n";

TEST(IpconfigReader, TakesTheFirstLanAddressOfRealOutput) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Windows 11, virtual adapter first", kIpconfigWindows11, "192.168.178.42"},
      {"Windows 10, one adapter", kIpconfigWindows10, "192.168.1.57"},
      {"no 192.168 address", kIpconfigNoLan, std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ipconfig_address(c.output), c.expected);
  }
}

// The Windows row end to end on fake services: ipconfig, hidden, no arguments, its output read.
TEST(LocalAddressCommand, WindowsRowRunsIpconfigHiddenAndReadsIt) {
  struct Call {
    std::string program;
    std::vector<std::string> args;
    ProcessOptions options;
  };
  std::vector<Call> calls;
  NetworkServices services = NetworkServices::real();
  services.outbound_address = [] { return Result<std::string>(fail("no route")); };
  services.host_addresses = [] { return Result<std::vector<std::string>>(fail("no name")); };
  services.os_name = [] { return std::string("Windows"); };
  services.run_process = [&](const std::string& program, const std::vector<std::string>& args,
                             const ProcessOptions& options) {
    calls.push_back({program, args, options});
    ProcessResult result;
    result.started = true;
    result.exit_code = 0;
    result.out = kIpconfigWindows11;
    return result;
  };
  const Network network(services);
  EXPECT_EQ(network.get_local_ip(), "192.168.178.42");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "ipconfig");
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_TRUE(calls[0].options.hidden_window);
  EXPECT_TRUE(calls[0].options.capture_stdout);
  EXPECT_FALSE(calls[0].options.capture_stderr);
}

}  // namespace
}  // namespace trovela
