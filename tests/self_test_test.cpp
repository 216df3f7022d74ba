#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/self_test_block.h"

namespace trovela {
namespace {

using test::block_of;
using test::expected_block;
using test::HttpTestServer;
using SelfTest = test::SelfTestFixture;

TEST_F(SelfTest, DevelopmentModePrintsNothing) {
  config::initialize_with(root_ / "base", root_ / "tmp", /*frozen=*/false);
  HttpTestServer echo;
  const auto [passed, out] = run(echo.url("/ip"));
  EXPECT_TRUE(passed);
  EXPECT_EQ(out, "");
  // Zero connections shows that the self-test was skipped, not merely silent.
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
    // 17 is the length of "[TEST] Local IP: ".
    const std::string address = local.substr(17);
    EXPECT_TRUE(address == "None" || address.rfind("192.168.", 0) == 0) << address;
    EXPECT_EQ(block[5].rfind(c.http_prefix, 0), 0u) << block[5];
    // The trailing space marks the failure prefix; the success prefix ends with a parenthesis and
    // is complete as it stands.
    if (c.http_prefix.back() == ' ') {
      EXPECT_GT(block[5].size(), c.http_prefix.size()) << "the failure is described";
    }
    // Both parts must succeed: with status 503 but address "None" the block still has to end in
    // FAILED.
    const bool all = address != "None" && std::string(c.name) == "503";
    auto expected = expected_block(address, block[5], all);
    EXPECT_EQ(block, expected);
    EXPECT_EQ(passed, all);
  }
  // The refused case goes to another port, so this one request belongs to the 503 case and shows
  // there was no retry.
  EXPECT_EQ(echo.requests().size(), 1u);
  EXPECT_EQ(echo.requests().at(0).path, "/ip");
}

}  // namespace
}  // namespace trovela
