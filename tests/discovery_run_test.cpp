// The discovery run on fake network services (its roads, a stop at each step) and the pure
// protocol pieces (the request, the answer reader); no socket in sight, so these run on every
// platform the unit builds for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery.h"
#include "support/discovery_outcome.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::lines_with_tag;
using test::Outcome;
using test::wait_until;

// The expected request is spelled as hex so that the spaces after the colons and the comma are
// pinned too: an object with the same members but other spacing or order fails.
TEST(DiscoveryRequest, IsTheFiftyEightByteObject) {
  const std::string hex =
      "7b 22 74 79 70 65 22 3a 20 22 44 49 53 43 4f 56 45 52 5f 52 45 51 55 45 53 54 22 2c 20 22 "
      "63 6c 69 65 6e 74 22 3a 20 22 64 65 73 6b 74 6f 70 5f 6c 61 75 6e 63 68 65 72 22 7d";
  std::string expected;
  // Each byte takes three characters, two digits and a space, except the last, which has no space
  // after it. For 58 bytes the text is 173 characters long, so the last pair starts at 171.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    expected.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(discovery_request_payload().size(), 58u);
  EXPECT_EQ(discovery_request_payload(), expected);
}

// Each answer ends in one of three ways: a ServerInfo, a failure with a line to print, or a
// failure with an empty line. The table pins which one applies, and that the reader returns its
// line instead of the caller having to build it.
TEST(DiscoveryAnswer, ReadsUsableAnswersAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    std::optional<ServerInfo> expected;
    std::string line;  // exact, or a prefix when it ends in '*'
  };
  // The two members an answer needs, without braces, so that a case can add members or break the
  // syntax around them.
  const std::string ok = R"("type": "DISCOVER_RESPONSE", "server_ip": "192.168.1.20")";
  const std::vector<Case> cases = {
      {"{" + ok + R"(, "app_port": 443, "cert_port": 8443})", ServerInfo{"192.168.1.20", 443, 8443},
       ""},
      {"{" + ok + "}", ServerInfo{"192.168.1.20", 443, 8443}, ""},
      {"{" + ok + R"(, "cert_port": 9443, "app_port": 8080, "name": "shop", "x": [1]})",
       ServerInfo{"192.168.1.20", 8080, 9443}, ""},
      {"  {" + ok + "}\n", ServerInfo{"192.168.1.20", 443, 8443}, ""},
      {"{" + ok + R"(, "cert_port": 1, "app_port": 65535})", ServerInfo{"192.168.1.20", 65535, 1},
       ""},
      // Not usable, silently.
      {R"({"type": "DISCOVER_RESPONSE"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": "trovela.local"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": "192.168.001.20"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": "192.168.1.256"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": " 192.168.1.20"})", std::nullopt, ""},
      {R"({"type": "DISCOVER_RESPONSE", "server_ip": 3232235796})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": "8443"})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 8443.0})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 8.443e3})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": 443.5})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": true})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": null})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 0})", std::nullopt, ""},
      {"{" + ok + R"(, "cert_port": 65536})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": -443})", std::nullopt, ""},
      {"{" + ok + R"(, "app_port": 18446744073709551616})", std::nullopt, ""},
      // Another type.
      {R"({"type": "DISCOVER_REQUEST", "server_ip": "192.168.1.20"})", std::nullopt,
       "[Discovery] Unexpected response type: DISCOVER_REQUEST"},
      {R"({"type": "discover_response", "server_ip": "192.168.1.20"})", std::nullopt,
       "[Discovery] Unexpected response type: discover_response"},
      {R"({"server_ip": "192.168.1.20"})", std::nullopt,
       "[Discovery] Unexpected response type: (none)"},
      {R"({"type": 5})", std::nullopt, "[Discovery] Unexpected response type: 5"},
      {R"({"type": ["DISCOVER_RESPONSE"]})", std::nullopt,
       R"([Discovery] Unexpected response type: ["DISCOVER_RESPONSE"])"},
      {R"({"type": "A\nB"})", std::nullopt, R"([Discovery] Unexpected response type: "A\nB")"},
      // Not JSON.
      {"", std::nullopt, "[Discovery] Invalid JSON response: *"},
      {"{", std::nullopt, "[Discovery] Invalid JSON response: *"},
      {"{" + ok + "} x", std::nullopt, "[Discovery] Invalid JSON response: *"},
      {"{" + ok + ",}", std::nullopt, "[Discovery] Invalid JSON response: *"},
      // Not UTF-8, or not an object.
      {"\xff\xfe", std::nullopt, "[Discovery] UDP error: *"},
      {"{\"type\": \"DISCOVER_RESPONSE\xc3\", \"server_ip\": \"192.168.1.20\"}", std::nullopt,
       "[Discovery] UDP error: *"},
      {"{\"type\": \"\xed\xa0\x80\"}", std::nullopt, "[Discovery] UDP error: *"},  // surrogate
      {"[1, 2]", std::nullopt, "[Discovery] UDP error: *"},
      {"\"DISCOVER_RESPONSE\"", std::nullopt, "[Discovery] UDP error: *"},
      {"null", std::nullopt, "[Discovery] UDP error: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Result<ServerInfo> info = read_discovery_answer(c.bytes);
    // Ends the test on a mismatch, because the checks below read c.expected whenever info holds a
    // value.
    ASSERT_EQ(info.ok(), c.expected.has_value());
    // A success has no error to read, so it counts as an empty line and must match the empty line
    // of its case.
    const std::string line = info ? std::string() : info.error();
    if (info) {
      EXPECT_EQ(info->ip, c.expected->ip);
      EXPECT_EQ(info->app_port, c.expected->app_port);
      EXPECT_EQ(info->cert_port, c.expected->cert_port);
    }
    // The emptiness check has to come first: back() on an empty string is undefined, and the
    // silent cases have an empty line.
    if (!c.line.empty() && c.line.back() == '*') {
      const std::string prefix = c.line.substr(0, c.line.size() - 1);
      EXPECT_EQ(line.substr(0, prefix.size()), prefix);
      // The text after the colon comes from the JSON library or the reader and is not pinned word
      // for word; it only has to be longer than three characters and free of line breaks.
      EXPECT_GT(line.size(), prefix.size() + 3) << "the fault is described";
      EXPECT_EQ(line.find('\n'), std::string::npos);
    } else {
      EXPECT_EQ(line, c.line);
    }
  }
}

TEST(DiscoveryAnswer, FaultLineIsWholeUtf8EvenWhenTheReaderCutsACharacter) {
  // The reader's "last read" token ends inside the two-byte U+00E9.
  const std::string answer = "{\"tOype\": \"DISCOVER_RESPONSE\"\xc3\xa9\"server_ip\": 1}";
  const Result<ServerInfo> info = read_discovery_answer(answer);
  ASSERT_FALSE(info.ok());
  const std::string& line = info.error();
  EXPECT_EQ(line.rfind("[Discovery] Invalid JSON response: ", 0), 0u) << line;
  // The two dumps differ only when the line holds invalid UTF-8: ignore drops the bad bytes,
  // replace writes U+FFFD in their place. A lone \xc3 left by the cut would vanish from the first
  // and show as U+FFFD in the second. The default handler would throw instead of giving a
  // comparable result.
  EXPECT_EQ(nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore),
            nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      << "the line holds a broken UTF-8 sequence";
}

TEST(DiscoveryAnswer, SilentRejectsCarryNoLine) {
  EXPECT_FALSE(read_discovery_answer("{").ok());
  EXPECT_TRUE(read_discovery_answer(R"({"type": "DISCOVER_RESPONSE", "server_ip": "10.0.0.1"})"));
  const Result<ServerInfo> no_address =
      read_discovery_answer(R"({"type": "DISCOVER_RESPONSE", "server_ip": "10.0.0"})");
  // An empty error is still a failure, so a caller has to ask ok() and may not take an empty text
  // for success. The address here has three parts where four are needed.
  ASSERT_FALSE(no_address.ok());
  EXPECT_EQ(no_address.error(), "");
}

// Fake network services for a client: each step can hold until the test releases it.
struct FakeSteps {
  // What the fake steps return. The defaults describe a network on which nothing answers and no
  // step holds.
  struct Script {
    std::optional<ServerInfo> answer;
    bool probe_ok = false;
    std::optional<std::string> scan_result;
    std::string hold_in;  // "udp", "probe", "scan" or empty
  };
  // Observations, shared with the discovery thread (which may outlive the client).
  struct Seen {
    // Guards all the fields below, which the discovery thread writes while the test reads them or
    // waits for them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    // Set by a step once it has reached its hold; the test waits for it so that stop() lands in
    // the middle of that step.
    bool holding = false;
    bool released = false;
    bool scan_saw_stop = false;
  };

  // token: held by the steps, so it lives as long as the client or a thread of it.
  static DiscoveryServices services(const Script& script, std::shared_ptr<Seen> seen,
                                    std::shared_ptr<int> token = std::make_shared<int>()) {
    // The steps capture by value, and that copies the object behind the script reference as well,
    // so they stay usable after the caller's script is gone. The token travels inside hold, which
    // try_udp and probe capture, so it lives until the last copy of these two steps is destroyed.
    DiscoveryServices steps;
    const auto hold = [seen, token](const std::string& step, const Script& s,
                                    const std::function<bool()>& keep_going) {
      // A step that the script does not name passes straight through; an empty hold_in therefore
      // holds nothing.
      if (s.hold_in != step) return;
      std::unique_lock lock(seen->mutex);
      seen->holding = true;
      seen->changed.notify_all();
      // Waiting gives up the mutex, so the test can set released meanwhile. The 10 s bound lets
      // the thread end even if the test never releases it. The steps that use hold pass an empty
      // keep_going, so for them only released or the bound ends the wait.
      seen->changed.wait_for(lock, 10s, [&] {
        if (keep_going && !keep_going()) seen->scan_saw_stop = true;
        return seen->released || seen->scan_saw_stop;
      });
    };
    // Takes and drops the lock within the call. The steps call it before they hold, because hold
    // locks the same mutex and std::mutex cannot be locked twice by one thread.
    const auto record = [seen](const std::string& call) {
      std::lock_guard lock(seen->mutex);
      seen->calls.push_back(call);
    };
    steps.try_udp = [=](double udp_timeout) {
      // std::to_string(0.1) gives 0.100000, and its first three characters make the 0.1 that the
      // expected calls name.
      record("udp " + std::to_string(udp_timeout).substr(0, 3));
      hold("udp", script, {});
      return script.answer;
    };
    steps.probe = [=](const std::string& ip, int port) {
      record("probe " + ip + ":" + std::to_string(port));
      hold("probe", script, {});
      return script.probe_ok;
    };
    steps.scan = [=](int port, const std::function<bool()>& keep_going) {
      record("scan " + std::to_string(port));
      // The scan polls keep_going; so does this fake while it holds.
      std::function<bool()> poll = keep_going;
      if (script.hold_in == "scan") {
        std::unique_lock lock(seen->mutex);
        seen->holding = true;
        seen->changed.notify_all();
        // Nobody signals changed when keep_going turns false, so the loop wakes every 10 ms to ask
        // again. It asks with the mutex held, which is why keep_going must not lock Seen itself.
        while (!seen->released && !seen->scan_saw_stop) {
          if (!poll()) seen->scan_saw_stop = true;
          seen->changed.wait_for(lock, 10ms);
        }
      }
      return script.scan_result;
    };
    return steps;
  }
};

// A client of 0.1 s on fake steps.
std::unique_ptr<DiscoveryClient> fake_client(const FakeSteps::Script& script,
                                             std::shared_ptr<FakeSteps::Seen> seen,
                                             std::shared_ptr<int> token = std::make_shared<int>()) {
  // The 0.1 s reaches try_udp as its timeout and shows up in the recorded call; the fake step does
  // not wait for it.
  return std::make_unique<DiscoveryClient>(
      0.1, FakeSteps::services(script, std::move(seen), std::move(token)));
}

TEST(DiscoveryRun, TakesTheRoadOfEachOutcome) {
  // Both ports differ from the defaults 443 and 8443, so a result that carries 8080 and 9443 can
  // only have taken them from the answer.
  const ServerInfo announced{"192.168.1.20", 8080, 9443};
  struct Case {
    const char* name;
    FakeSteps::Script script;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::optional<ServerInfo> found;  // else on_error
  };
  const std::vector<Case> cases = {
      {"confirmed answer",
       {announced, true, "192.168.1.99", ""},
       {"udp 0.1", "probe 192.168.1.20:9443"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20",
        "[Discovery] ✅ Verified via UDP: 192.168.1.20"},
       announced},
      {"answer fails its probe, scan finds",
       {announced, false, "192.168.1.35", ""},
       {"udp 0.1", "probe 192.168.1.20:9443", "scan 8443"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20",
        "[Discovery] UDP server found but cert download failed",
        "[Discovery] UDP failed, scanning network...",
        "[Discovery] ✅ Found via scan: 192.168.1.35"},
       ServerInfo{"192.168.1.35", 443, 8443}},
      {"no answer, scan finds",
       {std::nullopt, false, "192.168.1.20", ""},
       {"udp 0.1", "scan 8443"},
       {"[Discovery] Starting...", "[Discovery] UDP failed, scanning network...",
        "[Discovery] ✅ Found via scan: 192.168.1.20"},
       ServerInfo{"192.168.1.20", 443, 8443}},
      {"nothing anywhere",
       {announced, false, std::nullopt, ""},
       {"udp 0.1", "probe 192.168.1.20:9443", "scan 8443"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20",
        "[Discovery] UDP server found but cert download failed",
        "[Discovery] UDP failed, scanning network...", "[Discovery] ❌ No server found"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<FakeSteps::Seen>();
    const auto client_owner = fake_client(c.script, seen);
    DiscoveryClient& client = *client_owner;
    Outcome outcome;
    testing::internal::CaptureStdout();
    client.discover(outcome.on_found(), outcome.on_error());
    const bool called = outcome.wait(10s);
    // Taken once a callable has run, so the run has to print its last line before it calls back.
    // It also comes ahead of the assertion, so that stdout is restored even when the test ends
    // there.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(called);
    EXPECT_EQ(lines_with_tag(out, "[Discovery]"), c.lines);
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->calls, c.calls);
    }
    std::lock_guard lock(outcome.mutex);
    if (c.found) {
      // Exactly one callable runs, and once: a single result without an error, or a single error
      // without a result.
      ASSERT_EQ(outcome.found.size(), 1u);
      EXPECT_TRUE(outcome.errors.empty());
      EXPECT_EQ(outcome.found[0].ip, c.found->ip);
      EXPECT_EQ(outcome.found[0].app_port, c.found->app_port);
      EXPECT_EQ(outcome.found[0].cert_port, c.found->cert_port);
    } else {
      EXPECT_TRUE(outcome.found.empty());
      EXPECT_EQ(outcome.errors, std::vector<std::string>{"No Trovela server found on the network"});
    }
  }
}

// The server named for this till comes first: its certificate endpoint at the address the
// name resolves to, then the broadcast, then the sweep (after the retry's wait, when one was
// asked for: the broadcast never waits).
TEST(DiscoveryRun, NamedServerThenBroadcastThenTheWaitThenTheSweep) {
  const ServerInfo announced{"192.168.1.20", 443, 8443};
  struct Case {
    const char* name;
    std::optional<NamedServer> named;
    std::optional<std::string> resolves_to;
    bool named_answers;
    std::optional<ServerInfo> answer;
    std::chrono::milliseconds sweep_wait;
    std::vector<std::string> calls;
    std::optional<ServerInfo> found;  // else on_error
    bool named_found = false;
  };
  // An address outside 192.168.1.x and a port other than 8443, so the probe shows that both come
  // from the named server and not from a default.
  const NamedServer other_subnet{"till-server.shop.example", 9443};
  const std::vector<Case> cases = {
      {"named server answers: nothing else runs",
       other_subnet,
       "10.20.0.5",
       true,
       announced,
       0ms,
       {"resolve till-server.shop.example", "probe 10.20.0.5:9443"},
       ServerInfo{"10.20.0.5", 443, 9443},
       true},
      {"named address needs no resolver",
       NamedServer{"10.20.0.5", 8443},
       std::nullopt,
       true,
       std::nullopt,
       0ms,
       {"resolve 10.20.0.5", "probe 10.20.0.5:8443"},
       ServerInfo{"10.20.0.5", 443, 8443},
       true},
      {"named server silent: the broadcast decides",
       other_subnet,
       "10.20.0.5",
       false,
       announced,
       0ms,
       {"resolve till-server.shop.example", "probe 10.20.0.5:9443", "udp 0.1",
        "probe 192.168.1.20:8443"},
       announced},
      {"name does not resolve: the broadcast decides",
       other_subnet,
       std::nullopt,
       false,
       announced,
       0ms,
       {"resolve till-server.shop.example", "udp 0.1", "probe 192.168.1.20:8443"},
       announced},
      {"nothing named, no answer, a retry's wait: the wait comes after the broadcast",
       std::nullopt,
       std::nullopt,
       false,
       std::nullopt,
       5000ms,
       {"udp 0.1", "pause 5000", "scan 8443"},
       ServerInfo{"192.168.1.77", 443, 8443}},
      {"an answer needs no wait",
       std::nullopt,
       std::nullopt,
       false,
       announced,
       5000ms,
       {"udp 0.1", "probe 192.168.1.20:8443"},
       announced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<FakeSteps::Seen>();
    FakeSteps::Script script{c.answer, true, "192.168.1.77", ""};
    DiscoveryServices services = FakeSteps::services(script, seen);
    const auto record = [seen](const std::string& call) {
      std::lock_guard lock(seen->mutex);
      seen->calls.push_back(call);
    };
    services.named_server = [named = c.named] { return named; };
    // Replaces a step, so it has to record itself. A dotted address comes back unchanged, as from
    // a resolver, which lets the second case leave resolves_to empty.
    services.resolve = [record, c](const std::string& host) -> std::optional<std::string> {
      record("resolve " + host);
      if (host == "10.20.0.5") return host;
      return c.resolves_to;
    };
    // Only the named address depends on named_answers; an announced server passes its probe, so
    // these cases turn on the order of the steps alone.
    services.probe = [record, c](const std::string& ip, int port) {
      record("probe " + ip + ":" + std::to_string(port));
      return ip == "10.20.0.5" ? c.named_answers : true;
    };
    // Returns at once and records the length, so the 5000 ms case takes no real time.
    services.pause = [record](std::chrono::milliseconds wait, const std::function<bool()>&) {
      record("pause " + std::to_string(wait.count()));
    };
    DiscoveryClient client(0.1, services, DiscoveryOptions{c.sweep_wait});
    Outcome outcome;
    testing::internal::CaptureStdout();
    client.discover(outcome.on_found(), outcome.on_error());
    const bool called = outcome.wait(10s);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(called);
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->calls, c.calls);
    }
    std::lock_guard lock(outcome.mutex);
    ASSERT_EQ(outcome.found.size(), 1u);
    EXPECT_EQ(outcome.found[0].ip, c.found->ip);
    EXPECT_EQ(outcome.found[0].cert_port, c.found->cert_port);
    // Tells a server reached by its configured name from one that was announced or swept: true in
    // the first two cases alone.
    EXPECT_EQ(outcome.found[0].named, c.named_found);
  }
}

// stop() during the retry's wait before the sweep: no sweep, no callable.
TEST(DiscoveryRun, StopDuringTheWaitBeforeTheSweepEndsTheRun) {
  auto seen = std::make_shared<FakeSteps::Seen>();
  // No answer leads the run to the wait, and the scripted sweep would succeed, so a run that went
  // on after stop() would report a server.
  DiscoveryServices services = FakeSteps::services({std::nullopt, false, "192.168.1.77", ""}, seen);
  // The real pause: the run sits in it until stop().
  auto paused = std::make_shared<std::atomic<bool>>(false);
  // The initialiser fetches the real pause into the lambda, so the wrapper can call it after
  // taking its place. The flag is shared because the thread may still use it when the test has
  // returned.
  services.pause = [paused, real = DiscoveryServices::real().pause](
                       std::chrono::milliseconds wait, const std::function<bool()>& keep_going) {
    paused->store(true);
    real(wait, keep_going);
  };
  // An hour is far beyond the bounds of this test, so the wait can end in time only through
  // stop().
  DiscoveryClient client(0.1, services, DiscoveryOptions{std::chrono::hours(1)});
  Outcome outcome;
  testing::internal::CaptureStdout();
  client.discover(outcome.on_found(), outcome.on_error());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!paused->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(paused->load());
  client.stop();
  // The silence has to last a full second, long enough for a sweep on fake steps to have reported.
  EXPECT_FALSE(outcome.wait(1s));
  testing::internal::GetCapturedStdout();
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->calls, std::vector<std::string>{"udp 0.1"});
}

// stop() in the middle of a step: the run ends without another line and calls neither
// callable; a held scan sees keep_going turn false. The client is destroyed while its thread
// still runs, which must not touch it.
TEST(DiscoveryRun, StoppedRunReportsNothing) {
  const ServerInfo announced{"192.168.1.20", 443, 8443};
  struct Case {
    const char* hold_in;
    FakeSteps::Script script;
    std::vector<std::string> lines;
  };
  // Apart from the last case, each script would lead to a found server if the run went on, and the
  // last one to an error. So a stop that was ignored would show as a call in every case.
  const std::vector<Case> cases = {
      {"udp", {announced, true, "192.168.1.20", "udp"}, {"[Discovery] Starting..."}},
      {"probe",
       {announced, true, "192.168.1.20", "probe"},
       {"[Discovery] Starting...", "[Discovery] UDP found: 192.168.1.20"}},
      {"scan",
       {std::nullopt, false, "192.168.1.20", "scan"},
       {"[Discovery] Starting...", "[Discovery] UDP failed, scanning network..."}},
      {"scan, nothing found",
       {std::nullopt, false, std::nullopt, "scan"},
       {"[Discovery] Starting...", "[Discovery] UDP failed, scanning network..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold_in);
    auto seen = std::make_shared<FakeSteps::Seen>();
    auto token = std::make_shared<int>();
    std::weak_ptr<int> alive = token;
    auto client = fake_client(c.script, seen, token);
    // Drops the test's own reference, so that alive expires as soon as the client and its thread
    // have let go of the steps.
    token.reset();
    Outcome outcome;
    testing::internal::CaptureStdout();
    client->discover(outcome.on_found(), outcome.on_error());
    ASSERT_TRUE(wait_until(seen->mutex, seen->changed, 10s, [&] { return seen->holding; }));
    client->stop();
    client.reset();
    // Read from the script and not from c.hold_in, which is just the label of the case: the last
    // one is called "scan, nothing found" but also holds in the scan.
    const bool scan = c.script.hold_in == "scan";
    // A held scan is not released, since it has to end through keep_going. The other two steps get
    // no keep_going, so the test lets them return, by then into a run whose client is already
    // destroyed.
    if (!scan) {
      std::lock_guard lock(seen->mutex);
      seen->released = true;
      seen->changed.notify_all();
    }
    // The thread holds the steps, and through them the token, until it ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Read after the wait for the thread, so a line printed late, after stop(), would be in the
    // text and fail the comparison below.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(alive.expired()) << "the discovery thread did not end";
    {
      std::lock_guard lock(seen->mutex);
      // True for the scans, which ended because keep_going turned false, and false for the steps
      // that the test released.
      EXPECT_EQ(seen->scan_saw_stop, scan);
    }
    EXPECT_EQ(lines_with_tag(out, "[Discovery]"), c.lines);
    EXPECT_EQ(outcome.calls(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------

}  // namespace
}  // namespace trovela
