// The pure pieces of the network unit (the certificate rule, the address and command readers)
// and the address detection and the subnet scan on fake services; no socket in sight, so
// these run on every platform the unit builds for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network.h"
#include "support/printed_lines.h"
#include "support/stub_pem.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::kPem;
using test::Lines;
using test::printed_by;
using test::split_lines;

HttpResponse failure(HttpErrorKind kind, std::string error) {
  HttpResponse r;
  r.error_kind = kind;
  r.error = std::move(error);
  return r;
}

HttpResponse answer(long status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(CertificateRule, Endpoint) {
  EXPECT_EQ(cert_endpoint_url("192.168.1.5", 8443), "http://192.168.1.5:8443/ca.crt");
  EXPECT_EQ(cert_endpoint_url("10.0.0.1", 9443), "http://10.0.0.1:9443/ca.crt");
}

TEST(CertificateRule, Bodies) {
  const struct {
    std::string body;
    bool certificate;
  } cases[] = {
      {kPem, true},
      {"some text first\r\n" + kPem, true},
      {"-----BEGIN CERTIFICATE-----", true},
      {"-----BEGIN CERTIFICATE----", false},
      {"-----BEGIN PUBLIC KEY-----\n", false},
      {std::string("\x30\x82\x03\x00", 4), true},
      {std::string("\x30\x82", 2), true},
      {std::string("\x30\x81\x90", 3), false},
      {std::string("\x30", 1), false},
      {"", false},
      {"<html><body>It works</body></html>", false},
      {std::string("\x00\x30\x82", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    EXPECT_EQ(is_certificate_body(c.body), c.certificate);
  }
}

// The binary form alone: what the download turns into PEM text before it stores it.
TEST(CertificateRule, DerBodies) {
  const struct {
    std::string body;
    bool der;
  } cases[] = {
      {std::string("\x30\x82\x03\x00", 4), true},
      {std::string("\x30\x82", 2), true},
      {std::string("\x30\x81\x90", 3), false},
      {std::string("\x30", 1), false},
      {std::string("\x00\x30\x82", 3), false},
      {"", false},
      {kPem, false},
      {std::string("\x30\x82", 2) + kPem, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    EXPECT_EQ(is_der_body(c.body), c.der);
  }
}

TEST(DottedQuad, Cases) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"192.168.1.5", true},     {"0.0.0.0", true},
      {"255.255.255.255", true}, {"192.168.1", false},
      {"192.168.1.5.6", false},  {"192.168.1.256", false},
      {"192.168.01.5", false},   {"192.168..5", false},
      {"192.168.1.5.", false},   {".192.168.1", false},
      {"192.168.1.x", false},    {" 192.168.1.5", false},
      {"192.168.1.5 ", false},   {"", false},
      {"1234.1.1.1", false},     {"+1.2.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_dotted_quad(c.text), c.valid);
  }
}

TEST(CommandReaders, Ipconfig) {
  const std::string two_adapters =
      "\r\nWindows IP Configuration\r\n\r\n"
      "Ethernet adapter VirtualBox Host-Only Network:\r\n\r\n"
      "   Link-local IPv6 Address . . . . . : fe80::a1b2:c3d4%12\r\n"
      "   IPv4 Address. . . . . . . . . . . : 192.168.56.1\r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n\r\n"
      "Wireless LAN adapter Wi-Fi:\r\n\r\n"
      "   IPv4 Address. . . . . . . . . . . : 192.168.1.42\r\n"
      "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n";
  const std::string office =
      "Ethernet adapter Ethernet:\r\n"
      "   IPv4 Address. . . . . . . . . . . : 10.20.30.40\r\n"
      "   Default Gateway . . . . . . . . . : 192.168.0.254\r\n";
  EXPECT_EQ(read_ipconfig_address(two_adapters), "192.168.56.1");
  // Not tied to a line or field: a gateway counts as well.
  EXPECT_EQ(read_ipconfig_address(office), "192.168.0.254");
  EXPECT_EQ(read_ipconfig_address("IPv4 Address: 10.0.0.5\r\n"), std::nullopt);
  EXPECT_EQ(read_ipconfig_address(""), std::nullopt);
}

TEST(CommandReaders, Ifconfig) {
  const std::string mac =
      "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
      "\tinet 127.0.0.1 netmask 0xff000000\n"
      "\tinet6 ::1 prefixlen 128\n"
      "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
      "\tinet6 fe80::1c2b:3d4e:5f60:7182%en0 prefixlen 64 secured scopeid 0x4\n"
      "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
      "bridge100: flags=8863<UP> mtu 1500\n"
      "\tinet 192.168.64.1 netmask 0xffffff00 broadcast 192.168.64.255\n";
  EXPECT_EQ(read_ifconfig_address(mac), "192.168.1.20");
  // The address must follow "inet " directly.
  EXPECT_EQ(read_ifconfig_address("\tbroadcast 192.168.1.255\n\tinet 10.1.1.1\n"), std::nullopt);
  EXPECT_EQ(read_ifconfig_address("\tinet6 fe80::1\n\tinet  192.168.1.9\n"), std::nullopt);
}

TEST(CommandReaders, HostnameI) {
  EXPECT_EQ(read_hostname_i_address("10.0.0.5 192.168.1.7 fe80::1 \n"), "192.168.1.7");
  EXPECT_EQ(read_hostname_i_address("192.168.3.3\t192.168.1.7\n"), "192.168.3.3");
  EXPECT_EQ(read_hostname_i_address("172.17.0.1 10.0.0.5 \n"), std::nullopt);
  EXPECT_EQ(read_hostname_i_address("\n"), std::nullopt);
}

// Fakes of the address sources, recording which of them were asked.
struct AddressWorld {
  std::optional<std::string> outbound;
  bool outbound_throws = false;
  std::vector<std::string> host;
  std::string os = "Linux";
  ProcessResult command;

  std::vector<std::string> calls;
  std::string program;
  std::vector<std::string> args;
  ProcessOptions options;

  NetworkServices services() {
    NetworkServices f = NetworkServices::real();
    f.outbound_address = [this]() -> Result<std::string> {
      calls.push_back("socket");
      if (outbound_throws) throw std::runtime_error("socket layer exploded");
      if (!outbound) return fail("no route");
      return *outbound;
    };
    f.host_addresses = [this]() -> Result<std::vector<std::string>> {
      calls.push_back("hostname");
      return host;
    };
    f.os_name = [this] { return os; };
    f.run_process = [this](const std::string& p, const std::vector<std::string>& a,
                           const ProcessOptions& o) {
      calls.push_back("command");
      program = p;
      args = a;
      options = o;
      return command;
    };
    f.http_get_many = [](const std::vector<HttpRequest>&, std::size_t, const HttpDoneFn&,
                         const std::function<bool()>&) {
      ADD_FAILURE() << "no HTTP expected here";
    };
    return f;
  }
};

ProcessResult command_output(std::string out, int exit_code = 0) {
  ProcessResult r;
  r.started = true;
  r.exit_code = exit_code;
  r.out = std::move(out);
  return r;
}

TEST(LocalAddress, MethodsInOrder) {
  const struct Case {
    const char* name;
    std::optional<std::string> outbound;
    std::vector<std::string> host;
    ProcessResult command;
    std::optional<std::string> expected;
    std::vector<std::string> calls;
  } cases[] = {
      {"outbound interface on the LAN",
       "192.168.1.5",
       {"192.168.56.1"},
       command_output("192.168.9.9"),
       "192.168.1.5",
       {"socket"}},
      {"outbound elsewhere, host name on the LAN",
       "10.0.0.5",
       {"10.0.0.5", "192.168.56.1"},
       command_output("192.168.9.9"),
       "192.168.56.1",
       {"socket", "hostname"}},
      {"no UDP route: resolver order decides",
       std::nullopt,
       {"192.168.2.9", "192.168.3.3"},
       command_output(""),
       "192.168.2.9",
       {"socket", "hostname"}},
      {"only the command knows",
       "10.0.0.5",
       {"127.0.1.1"},
       command_output("10.0.0.5 192.168.1.7 fe80::1\n"),
       "192.168.1.7",
       {"socket", "hostname", "command"}},
      {"all outside 192.168",
       "10.0.0.5",
       {"10.0.0.5"},
       command_output("10.0.0.5 172.17.0.1\n"),
       std::nullopt,
       {"socket", "hostname", "command"}},
      {"no network at all",
       std::nullopt,
       {},
       ProcessResult{},
       std::nullopt,
       {"socket", "hostname", "command"}},
      {"command fails",
       std::nullopt,
       {},
       command_output("192.168.1.7\n", 1),
       std::nullopt,
       {"socket", "hostname", "command"}},
      {"a prefix lookalike",
       "192.1680.1.1",
       {"192.16.1.1"},
       command_output("192.168.4.4"),
       "192.168.4.4",
       {"socket", "hostname", "command"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressWorld world;
    world.outbound = c.outbound;
    world.host = c.host;
    world.command = c.command;
    const Network network(world.services());
    std::optional<std::string> result;
    EXPECT_EQ(printed_by([&] { result = network.get_local_ip(); }), Lines{});
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(world.calls, c.calls);
  }
}

TEST(LocalAddress, AnEscapingFailureIsReportedAndTheNextMethodRuns) {
  AddressWorld world;
  world.outbound_throws = true;
  world.host = {"192.168.7.7"};
  const Network network(world.services());
  std::optional<std::string> result;
  EXPECT_EQ(printed_by([&] { result = network.get_local_ip(); }),
            Lines{"[Network] IP detection method failed: socket layer exploded"});
  EXPECT_EQ(result, "192.168.7.7");
}

TEST(LocalAddress, CommandBySystem) {
  const std::string ipconfig = "   IPv4 Address. . . : 192.168.5.5\r\n";
  const std::string ifconfig = "\tinet 192.168.6.6 netmask 0xffffff00\n";
  const std::string hostname = "192.168.7.7 \n";
  const struct Case {
    const char* os;
    std::string output;
    std::string program;
    std::vector<std::string> args;
    bool hidden;
    std::optional<std::string> expected;
  } cases[] = {
      {"Windows", ipconfig, "ipconfig", {}, true, "192.168.5.5"},
      {"Darwin", ifconfig, "ifconfig", {}, false, "192.168.6.6"},
      {"Linux", hostname, "hostname", {"-I"}, false, "192.168.7.7"},
      {"FreeBSD", hostname, "hostname", {"-I"}, false, "192.168.7.7"},
      // Each system reads its own command's output only.
      {"Darwin", hostname, "ifconfig", {}, false, std::nullopt},
      {"Linux",
       "inet addr:192.168.6.6  Bcast:192.168.6.255\n",
       "hostname",
       {"-I"},
       false,
       std::nullopt},
      {"Windows", "addr:192.168.6.6\n", "ipconfig", {}, true, "192.168.6.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.program);
    AddressWorld world;
    world.os = c.os;
    world.command = command_output(c.output);
    const Network network(world.services());
    const Result<std::string> address = network._via_platform();
    EXPECT_EQ(address ? std::optional<std::string>(*address) : std::nullopt, c.expected);
    EXPECT_EQ(world.program, c.program);
    EXPECT_EQ(world.args, c.args);
    EXPECT_EQ(world.options.hidden_window, c.hidden);
    EXPECT_TRUE(world.options.capture_stdout);
    EXPECT_FALSE(world.options.capture_stderr);
    EXPECT_GT(world.options.timeout.count(), 0);
  }
}

// A fake HTTP layer for the scan: answers by address, completes the transfers in flight
// last-started first (so completions come out of walk order), keeps to max_in_flight and
// honours both ways of stopping.
struct ScanWorld {
  std::string local = "192.168.1.100";
  std::map<std::string, HttpResponse> answers;  // by address; others are refused
  std::size_t concurrency = 0;
  std::size_t rescan_concurrency = 32;
  std::size_t cancel_after = 0;  // keep_going turns false after this many completions (0: never)
  std::set<std::string> app_port_open;  // addresses whose port 443 answers

  std::vector<std::string> probed;  // addresses, in the order they were started
  std::vector<double> timeouts;
  std::size_t completions = 0;
  std::size_t most_in_flight = 0;

  static std::string address_of(const std::string& url) {
    const auto start = url.find("//") + 2;
    return url.substr(start, url.rfind(':') - start);
  }

  NetworkServices services() {
    NetworkServices f = NetworkServices::real();
    f.outbound_address = [this]() -> Result<std::string> { return local; };
    f.host_addresses = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    f.run_process = [](const std::string&, const std::vector<std::string>&, const ProcessOptions&) {
      return ProcessResult{};
    };
    f.scan_concurrency = concurrency;
    f.rescan_concurrency = rescan_concurrency;
    f.app_port_answers = [this](const std::string& ip) { return app_port_open.count(ip) > 0; };
    f.http_get_many = [this](const std::vector<HttpRequest>& requests, std::size_t limit,
                             const HttpDoneFn& on_done, const std::function<bool()>& keep_going) {
      if (limit == 0) limit = requests.size();
      std::vector<std::size_t> in_flight;
      std::size_t next = 0;
      for (;;) {
        while (next < requests.size() && in_flight.size() < limit) {
          const auto& request = requests[next];
          EXPECT_EQ(request.url.substr(request.url.rfind(':')), ":8443/ca.crt");
          EXPECT_GT(request.total_timeout, 0.0);
          EXPECT_EQ(request.max_body, std::size_t{1} << 20);
          probed.push_back(address_of(request.url));
          timeouts.push_back(request.timeout);
          in_flight.push_back(next++);
        }
        most_in_flight = std::max(most_in_flight, in_flight.size());
        if (in_flight.empty()) return;
        if (keep_going && !keep_going()) return;
        const std::size_t index = in_flight.back();
        in_flight.pop_back();
        const std::string address = address_of(requests[index].url);
        auto it = answers.find(address);
        ++completions;
        if (!on_done(index, it != answers.end()
                                ? it->second
                                : failure(HttpErrorKind::connect_failed, "refused"))) {
          return;
        }
      }
    };
    return f;
  }

  std::function<bool()> keep_going() {
    return [this] { return cancel_after == 0 || completions < cancel_after; };
  }
};

Lines header(const std::string& local) {
  return {"[Network] Local IP: " + local, "[Network] Checking local machine (" + local + ")..."};
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Progress lines for counts first..last (multiples of 25).
Lines progress(std::size_t first, std::size_t last) {
  Lines lines;
  for (std::size_t n = first; n <= last; n += 25) {
    lines.push_back("[Network] Progress: scanned " + std::to_string(n) + " IPs...");
  }
  return lines;
}

std::vector<std::string> walk_of(const std::string& subnet, int own) {
  std::vector<std::string> walk;
  for (int n = 2; n <= 253; ++n) {
    if (n != own) walk.push_back(subnet + "." + std::to_string(n));
  }
  return walk;
}

struct WalkCase {
  const char* name;
  std::string local;
  std::map<std::string, HttpResponse> answers;
  std::optional<std::string> expected;
  Lines lines;
  std::size_t walk_probes;  // probes after the two local ones that must have been committed
  // Where port 443 answers: by default the machine itself, as when the server runs on the till.
  std::set<std::string> app_port_open = {"192.168.1.100", "127.0.0.1"};
};

std::vector<WalkCase> walk_cases() {
  const auto cert = answer(200, kPem);
  const auto der = answer(200, std::string("\x30\x82\x01\x0a", 4));
  const auto silent = failure(HttpErrorKind::other, "Operation too slow");
  const std::string scanning = "[Network] Scanning 192.168.1.x (this may take a moment)...";
  return {
      {"quiet /24",
       "192.168.1.100",
       {},
       std::nullopt,
       header("192.168.1.100") + Lines{scanning} + progress(25, 250) +
           Lines{"[Network] ❌ Server not found (scanned 251 IPs)"},
       251},
      {"host number 1: nothing skipped",
       "192.168.1.1",
       {},
       std::nullopt,
       header("192.168.1.1") + Lines{scanning} + progress(25, 250) +
           Lines{"[Network] ❌ Server not found (scanned 252 IPs)"},
       252},
      {"host number 254: nothing skipped",
       "192.168.1.254",
       {{"192.168.1.254", answer(404, "")}},
       std::nullopt,
       header("192.168.1.254") + Lines{scanning} + progress(25, 250) +
           Lines{"[Network] ❌ Server not found (scanned 252 IPs)"},
       252},
      {"server on the local address",
       "192.168.1.100",
       {{"192.168.1.100", cert}, {"127.0.0.1", cert}},
       "192.168.1.100",
       header("192.168.1.100") + Lines{"[Network] ✅ Server on local: 192.168.1.100"},
       0},
      {"server on loopback only",
       "192.168.1.100",
       {{"127.0.0.1", der}},
       "192.168.1.100",
       header("192.168.1.100") + Lines{"[Network] ✅ Server on localhost"},
       0},
      // Ports 37020 and 8443 need no privilege: another account's process on the till answers
      // there, but not on 443. Its hits are ignored with a line each and the walk goes on.
      {"another account's server on the till itself",
       "192.168.1.100",
       {{"192.168.1.100", cert}, {"127.0.0.1", cert}, {"192.168.1.50", cert}},
       "192.168.1.50",
       header("192.168.1.100") +
           Lines{"[Network] Ignoring the server at 192.168.1.100: it is this machine, and port 443 "
                 "does not answer there (any local account may answer on the discovery and "
                 "certificate ports)",
                 "[Network] Ignoring the server at 127.0.0.1: it is this machine, and port 443 "
                 "does not answer there (any local account may answer on the discovery and "
                 "certificate ports)",
                 scanning} +
           progress(25, 25) + Lines{"[Network] ✅ Found server: 192.168.1.50"},
       49,
       {"192.168.1.50"}},
      {"silent local probes print their error lines",
       "192.168.1.100",
       {{"192.168.1.100", silent}, {"127.0.0.1", cert}},
       "192.168.1.100",
       header("192.168.1.100") +
           Lines{"[Network] Cert check error for 192.168.1.100: Operation too slow",
                 "[Network] ✅ Server on localhost"},
       0},
      {"hosts 1 and 254 are never probed",
       "192.168.1.100",
       {{"192.168.1.1", cert}, {"192.168.1.254", cert}},
       std::nullopt,
       header("192.168.1.100") + Lines{scanning} + progress(25, 250) +
           Lines{"[Network] ❌ Server not found (scanned 251 IPs)"},
       251},
      {"found as the 25th probe, after its progress line",
       "192.168.1.100",
       {{"192.168.1.26", cert}, {"192.168.1.27", silent}, {"192.168.1.200", cert}},
       "192.168.1.26",
       header("192.168.1.100") + Lines{scanning} + progress(25, 25) +
           Lines{"[Network] ✅ Found server: 192.168.1.26"},
       25},
      {"lines before the winner only, in walk order",
       "192.168.1.100",
       {{"192.168.1.3", failure(HttpErrorKind::connect_timeout, "Connection timed out")},
        {"192.168.1.10", silent},
        {"192.168.1.26", silent},
        {"192.168.1.30", answer(200, "<html>It works</html>")},
        {"192.168.1.31", answer(404, kPem)},
        {"192.168.1.40", answer(200, std::string("\x30\x81\x10", 3))},
        {"192.168.1.120", cert},
        {"192.168.1.130", cert},
        {"192.168.1.140", silent}},
       "192.168.1.120",
       header("192.168.1.100") + Lines{scanning} +
           Lines{"[Network] Cert check error for 192.168.1.10: Operation too slow",
                 "[Network] Progress: scanned 25 IPs...",
                 "[Network] Cert check error for 192.168.1.26: Operation too slow"} +
           progress(50, 100) + Lines{"[Network] ✅ Found server: 192.168.1.120"},
       118},
      {"a probe without a socket prints its own line",
       "192.168.1.100",
       {{"192.168.1.7",
         failure(HttpErrorKind::no_socket, "cannot open a socket: Too many open files")},
        {"192.168.1.9", cert}},
       "192.168.1.9",
       header("192.168.1.100") + Lines{scanning} +
           Lines{
               "[Network] ❌ No socket for 192.168.1.7: cannot open a socket: Too many open files",
               "[Network] ✅ Found server: 192.168.1.9"},
       8},
      {"not four parts",
       "192.168.1",
       {},
       std::nullopt,
       header("192.168.1") + Lines{"[Network] Invalid IP format: 192.168.1"},
       0},
  };
}

// The rule for a server on the till itself, on its own: loopback, the outbound address and the
// host name's addresses are this machine; only there does port 443 decide, and a refusal has
// its line.
TEST(Scan, ServerOnThisMachineNeedsItsApplicationPort) {
  struct Case {
    std::string ip;
    std::set<std::string> app_port_open;
    bool taken;
    bool port_asked;
  };
  const Case cases[] = {
      {"192.168.1.20", {}, true, false},   // another host: no question asked
      {"192.168.1.100", {}, false, true},  // the outbound address
      {"192.168.1.100", {"192.168.1.100"}, true, true},
      {"10.0.0.5", {}, false, true},  // an address of the host name
      {"127.0.0.1", {}, false, true},
      {"127.0.1.1", {"127.0.1.1"}, true, true},
      {"0.0.0.0", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    ScanWorld world;
    world.app_port_open = c.app_port_open;
    NetworkServices services = world.services();
    services.host_addresses = [] {
      return Result<std::vector<std::string>>(std::vector<std::string>{"10.0.0.5"});
    };
    std::vector<std::string> asked;
    const auto answers = services.app_port_answers;
    services.app_port_answers = [&](const std::string& ip) {
      asked.push_back(ip);
      return answers(ip);
    };
    const Network network(services);
    bool taken = false;
    const Lines lines = printed_by([&] { taken = network.may_take_server_at(c.ip); });
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(asked, c.port_asked ? std::vector<std::string>{c.ip} : std::vector<std::string>{});
    EXPECT_EQ(lines.size(), c.taken ? 0U : 1U);
    if (!c.taken) {
      EXPECT_EQ(lines.front(), "[Network] Ignoring the server at " + c.ip +
                                   ": it is this machine, and port 443 does not answer there (any "
                                   "local account may answer on the discovery and certificate "
                                   "ports)");
    }
  }
}

// The paced scan (the monitor's rescans) keeps the same lines and the same winner.
TEST(Scan, WalkAtEveryConcurrency) {
  for (const bool paced : {false, true}) {
    for (std::size_t concurrency : {std::size_t{1}, std::size_t{0}, std::size_t{7}}) {
      for (const auto& c : walk_cases()) {
        SCOPED_TRACE(std::string(c.name) + ", concurrency " + std::to_string(concurrency) +
                     (paced ? ", paced" : ""));
        ScanWorld world;
        world.local = c.local;
        world.answers = c.answers;
        world.app_port_open = c.app_port_open;
        // The limit that does not apply is one the case would notice.
        world.concurrency = paced ? 3 : concurrency;
        world.rescan_concurrency = paced ? concurrency : 3;
        const Network network(world.services());
        std::optional<std::string> result;
        const Lines lines = printed_by(
            [&] { result = network.find_trovela_server(8443, {}, ScanOptions{.paced = paced}); });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(lines, c.lines);

        ASSERT_GE(world.probed.size(), 1u);
        EXPECT_EQ(world.probed[0], c.local);
        EXPECT_EQ(world.timeouts[0], 2.0);
        if (c.walk_probes == 0 && c.expected) {
          // Found before the walk: no walk probe at all.
          EXPECT_LE(world.probed.size(), 2u);
          continue;
        }
        ASSERT_GE(world.probed.size(), 2u);
        EXPECT_EQ(world.probed[1], "127.0.0.1");
        EXPECT_EQ(world.timeouts[1], 2.0);
        if (c.walk_probes == 0) {
          EXPECT_EQ(world.probed.size(), 2u);
          continue;
        }
        const auto own = std::stoi(c.local.substr(c.local.rfind('.') + 1));
        const auto walk = walk_of("192.168.1", own);
        const std::vector<std::string> started(world.probed.begin() + 2, world.probed.end());
        // Started in walk order, never beyond the walk, at least up to the winner.
        ASSERT_GE(started.size(), c.walk_probes);
        EXPECT_TRUE(std::equal(started.begin(), started.end(), walk.begin()));
        for (std::size_t i = 2; i < world.timeouts.size(); ++i) EXPECT_EQ(world.timeouts[i], 1.0);
        if (concurrency == 1) {
          EXPECT_EQ(started.size(), c.walk_probes);
        }
        if (concurrency != 0) {
          EXPECT_LE(world.most_in_flight, concurrency);
        }
      }
    }
  }
}

// The first scan of a start has someone waiting for it: nothing holds it back. The paced one
// never has more probes in flight than its limit.
TEST(Scan, FirstScanUnpacedRescanPaced) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "first");
    ScanWorld world;
    world.concurrency = 0;
    world.rescan_concurrency = 32;
    const Network network(world.services());
    const Lines lines = printed_by([&] {
      EXPECT_EQ(network.find_trovela_server(8443, {}, ScanOptions{.paced = paced}), std::nullopt);
    });
    EXPECT_EQ(world.most_in_flight, paced ? 32u : 251u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[Network] ❌ Server not found (scanned 251 IPs)");
  }
  // The old call keeps working and is the first scan's.
  ScanWorld world;
  world.concurrency = 0;
  const Network network(world.services());
  printed_by([&] { network.find_trovela_server(8443); });
  EXPECT_EQ(world.most_in_flight, 251u);
}

// Scans from several threads run one after the other; one waiting for its turn still stops
// when its keep_going says so.
TEST(Scan, OneScanAtATimeInTheProcess) {
  struct Batches {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    int most_active = 0;
    int walks = 0;
    bool hold = false;  // a walk waits here while set
  };
  auto batches = std::make_shared<Batches>();
  ScanWorld world;
  NetworkServices f = world.services();
  f.http_get_many = [batches](const std::vector<HttpRequest>& requests, std::size_t,
                              const HttpDoneFn& on_done, const std::function<bool()>&) {
    const bool walk = requests.size() > 1;
    {
      std::unique_lock lock(batches->mutex);
      batches->active += 1;
      batches->most_active = std::max(batches->most_active, batches->active);
      batches->walks += walk;
      batches->changed.notify_all();
      batches->changed.wait_for(lock, 10s, [&] { return !(walk && batches->hold); });
    }
    std::this_thread::sleep_for(2ms);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!on_done(i, failure(HttpErrorKind::connect_failed, "refused"))) break;
    }
    std::lock_guard lock(batches->mutex);
    batches->active -= 1;
  };
  const Network network(std::move(f));

  testing::internal::CaptureStdout();
  std::vector<std::thread> scanners;
  std::atomic<int> not_found{0};
  for (int i = 0; i < 4; ++i) {
    scanners.emplace_back([&] { not_found += !network.find_trovela_server().has_value(); });
  }
  for (auto& t : scanners) t.join();

  // One scan holds its turn; another, stopped while it waits, ends without probing.
  {
    std::lock_guard lock(batches->mutex);
    batches->hold = true;
  }
  std::thread holder([&] { network.find_trovela_server(); });
  {
    std::unique_lock lock(batches->mutex);
    ASSERT_TRUE(batches->changed.wait_for(lock, 10s, [&] { return batches->walks == 5; }));
  }
  std::atomic<bool> keep{true};
  std::atomic<bool> waiter_done{false};
  std::thread waiter([&] {
    EXPECT_EQ(network.find_trovela_server(8443, [&] { return keep.load(); }), std::nullopt);
    waiter_done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(waiter_done) << "the second scan did not wait for its turn";
  keep = false;
  waiter.join();
  {
    std::lock_guard lock(batches->mutex);
    batches->hold = false;
    batches->changed.notify_all();
  }
  holder.join();
  const Lines lines = split_lines(testing::internal::GetCapturedStdout());

  EXPECT_EQ(not_found, 4);
  std::lock_guard lock(batches->mutex);
  EXPECT_EQ(batches->most_active, 1);
  EXPECT_EQ(batches->walks, 5) << "the stopped scan probed";
  // Each scan's lines stay together: header, scanning line, progress, result.
  std::size_t results = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "[Network] Local IP: 192.168.1.100") continue;
    ASSERT_LT(i + 13, lines.size());
    EXPECT_EQ(lines[i + 13], "[Network] ❌ Server not found (scanned 251 IPs)");
    ++results;
  }
  EXPECT_EQ(results, 5u);
}

TEST(Scan, NoLocalAddress) {
  ScanWorld world;
  NetworkServices f = world.services();
  f.outbound_address = [] { return Result<std::string>(std::string("10.0.0.5")); };
  f.http_get_many = [](const std::vector<HttpRequest>&, std::size_t, const HttpDoneFn&,
                       const std::function<bool()>&) { ADD_FAILURE() << "nothing to probe"; };
  const Network network(std::move(f));
  std::optional<std::string> result = "unset";
  EXPECT_EQ(printed_by([&] { result = network.find_trovela_server(); }),
            Lines{"[Network] Cannot determine local IP"});
  EXPECT_EQ(result, std::nullopt);
}

TEST(Scan, StoppedByKeepGoing) {
  const auto silent = failure(HttpErrorKind::other, "Operation too slow");
  for (std::size_t concurrency : {std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(concurrency);
    ScanWorld world;
    world.concurrency = concurrency;
    // Completions: 2 local probes, then the walk. Stop after 30 walk probes.
    world.cancel_after = 32;
    world.answers = {{"192.168.1.5", silent}, {"192.168.1.200", answer(200, kPem)}};
    const Network network(world.services());
    std::optional<std::string> result = "unset";
    const Lines lines =
        printed_by([&] { result = network.find_trovela_server(8443, world.keep_going()); });
    EXPECT_EQ(result, std::nullopt);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[Network] Scanning 192.168.1.x (this may take a moment)...");
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("Found server"), std::string::npos);
      EXPECT_EQ(line.find("Server not found"), std::string::npos);
      EXPECT_EQ(line.find("Progress: scanned 50"), std::string::npos);
    }
  }
  // Stopped before the first probe: nothing is probed past it and nothing printed after.
  ScanWorld world;
  world.cancel_after = 1;
  const Network network(world.services());
  const Lines lines = printed_by(
      [&] { EXPECT_EQ(network.find_trovela_server(8443, world.keep_going()), std::nullopt); });
  EXPECT_EQ(lines, header("192.168.1.100"));
}

TEST(Scan, UsesTheGivenPort) {
  ScanWorld world;
  world.answers = {{"192.168.1.9", answer(200, kPem)}};
  NetworkServices f = world.services();
  std::vector<std::string> urls;
  auto inner = f.http_get_many;
  f.http_get_many = [&](const std::vector<HttpRequest>& requests, std::size_t limit,
                        const HttpDoneFn& on_done, const std::function<bool()>& keep_going) {
    for (const auto& r : requests) urls.push_back(r.url);
    std::vector<HttpRequest> same_port = requests;
    for (auto& r : same_port) r.url.replace(r.url.rfind(':'), std::string::npos, ":8443/ca.crt");
    inner(same_port, limit, on_done, keep_going);
  };
  const Network network(std::move(f));
  std::optional<std::string> result;
  printed_by([&] { result = network.find_trovela_server(9443); });
  EXPECT_EQ(result, "192.168.1.9");
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls[0], "http://192.168.1.100:9443/ca.crt");
  for (const auto& url : urls) EXPECT_NE(url.find(":9443/ca.crt"), std::string::npos) << url;
}

// The port check on the services it is given: each kind of connection failure, and the line
// only a failed socket() prints.
TEST(PortCheck, GoesThroughTheGivenConnect) {
  const struct {
    SocketResult<> connected;
    PortState state;
    Lines lines;
  } cases[] = {
      {SocketResult<>{}, PortState::open, {}},
      {fail(SocketError::refused, "Connection refused"), PortState::closed, {}},
      {fail(SocketError::timed_out, "timed out"), PortState::closed, {}},
      {fail(SocketError::bad_address, "not an address"), PortState::closed, {}},
      {fail(SocketError::failed, "Network is unreachable"), PortState::closed, {}},
      {fail(SocketError::no_socket, "Too many open files"),
       PortState::no_socket,
       {"[Network] ❌ No socket for 192.168.1.7:443: Too many open files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connected ? std::string("connected") : c.connected.error());
    std::vector<std::string> calls;
    NetworkServices f;
    f.tcp_connect = [&](const std::string& ip, int port, double timeout) {
      calls.push_back(ip + ":" + std::to_string(port) + " " + std::to_string(timeout));
      return c.connected;
    };
    const Network network(std::move(f));
    PortState state = PortState::closed;
    EXPECT_EQ(printed_by([&] { state = network.port_state("192.168.1.7", 443, 1.5); }), c.lines);
    EXPECT_EQ(state, c.state);
    bool open = false;
    printed_by([&] { open = network.check_port("192.168.1.7", 443); });
    EXPECT_EQ(open, c.state == PortState::open);
    EXPECT_EQ(calls, (std::vector<std::string>{"192.168.1.7:443 " + std::to_string(1.5),
                                               "192.168.1.7:443 " + std::to_string(0.5)}));
  }
}

// The probe against real servers on loopback, through the real HTTP client.

}  // namespace
}  // namespace trovela
