#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "main.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/vlan.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using test::HttpTestServer;

const std::string kRule(40, '=');

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The block without the lines the address detection may print between lines 4 and 5.
std::vector<std::string> block_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : lines_of(text)) {
    if (line.rfind("[Network]", 0) != 0) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> expected_block(const std::string& local_ip, const std::string& http,
                                        bool passed) {
  return {"",
          kRule,
          "[TEST] Frozen App Network Diagnostics",
          kRule,
          "[TEST] Local IP: " + local_ip,
          http,
          "[TEST] UDP socket: OK",
          "[TEST] TCP socket: OK",
          kRule,
          passed ? "[TEST] All network tests PASSED" : "[TEST] Some network tests FAILED",
          kRule,
          ""};
}

class SelfTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "base" / "ui");
    config::initialize_with(root_ / "base", root_ / "tmp", /*frozen=*/true);
  }

  // Runs the self-test and returns {result, output}.
  static std::pair<bool, std::string> run(const std::string& echo_url) {
    testing::internal::CaptureStdout();
    const bool passed = test_frozen_network(echo_url);
    return {passed, testing::internal::GetCapturedStdout()};
  }

  test::TempDir temp_{"trovela_self_test_"};
  const fs::path root_ = temp_.path();
};

TEST_F(SelfTest, DevelopmentModePrintsNothing) {
  config::initialize_with(root_ / "base", root_ / "tmp", /*frozen=*/false);
  HttpTestServer echo;
  const auto [passed, out] = run(echo.url("/ip"));
  EXPECT_TRUE(passed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(echo.connections(), 0u);
}

// On this machine's own network the local address may or may not be a 192.168 one; the HTTP,
// UDP and TCP lines and the frame do not depend on it.
TEST_F(SelfTest, AnyAnswerPassesTheHttpTestAndNoneFailsIt) {
  HttpTestServer echo;
  echo.route("/ip", HttpTestServer::respond(503, "Service Unavailable"));
  const std::string refused_url = [] {
    HttpTestServer closed;  // a port that was free a moment ago and refuses now
    return closed.url("/ip");
  }();
  struct Case {
    const char* name;
    std::string url;
    std::string http_prefix;
  };
  const std::vector<Case> cases = {
      {"503", echo.url("/ip"), "[TEST] HTTP request: OK (status 503)"},
      {"refused", refused_url, "[TEST] HTTP request: FAILED - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [passed, out] = run(c.url);
    const std::vector<std::string> block = block_of(out);
    ASSERT_EQ(block.size(), 12u) << out;
    const std::string local = block[4];
    ASSERT_EQ(local.rfind("[TEST] Local IP: ", 0), 0u) << local;
    const std::string address = local.substr(17);
    EXPECT_TRUE(address == "None" || address.rfind("192.168.", 0) == 0) << address;
    EXPECT_EQ(block[5].rfind(c.http_prefix, 0), 0u) << block[5];
    if (c.http_prefix.back() == ' ') {
      EXPECT_GT(block[5].size(), c.http_prefix.size()) << "the failure is described";
    }
    const bool all = address != "None" && std::string(c.name) == "503";
    auto expected = expected_block(address, block[5], all);
    EXPECT_EQ(block, expected);
    EXPECT_EQ(passed, all);
  }
  EXPECT_EQ(echo.requests().size(), 1u);
  EXPECT_EQ(echo.requests().at(0).path, "/ip");
}

// In a namespace of the virtual LAN the outcome of every test is known.
TEST_F(SelfTest, WholeBlockOnTheVirtualLan) {
  if (!test::is_root()) GTEST_SKIP() << test::kNeedsRoot;
  test::VirtualLan lan("tvs", "192.168.77.10", {});
  {
    SCOPED_TRACE("all pass");
    test::ScopedNetns client(lan.namespace_of("192.168.77.10"));
    HttpTestServer echo;  // loopback of the client's namespace
    echo.route("/ip", HttpTestServer::respond(200, "192.168.77.10"));
    const auto [passed, out] = run(echo.url("/ip"));
    EXPECT_EQ(lines_of(out),
              expected_block("192.168.77.10", "[TEST] HTTP request: OK (status 200)", true));
    EXPECT_TRUE(passed);
  }
  {
    SCOPED_TRACE("no network at all");
    test::ScopedNetns bare(lan.bridge_namespace());
    const auto [passed, out] = run("http://192.0.2.1/ip");
    const std::vector<std::string> block = block_of(out);
    ASSERT_EQ(block.size(), 12u) << out;
    EXPECT_EQ(block[5].rfind("[TEST] HTTP request: FAILED - ", 0), 0u) << block[5];
    EXPECT_EQ(block, expected_block("None", block[5], false));
    EXPECT_FALSE(passed);
  }
}

}  // namespace
}  // namespace trovela
