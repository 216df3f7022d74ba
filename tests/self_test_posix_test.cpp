// The self-test on the virtual LAN, where the outcome of every line is known: Linux network
// namespaces, entered by this thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/self_test_block.h"
#include "support/vlan.h"

namespace trovela {
namespace {

using test::block_of;
using test::expected_block;
using test::HttpTestServer;
using test::lines_of;
using SelfTest = test::SelfTestFixture;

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
