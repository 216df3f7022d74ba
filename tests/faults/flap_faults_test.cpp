// 7. Port 443 flapping under a monitor that checks every second: every check sees the port as
// it was, the lost and back reports follow the checks, and the monitor's process keeps its
// memory, descriptors and threads flat.
#include <gtest/gtest.h>

#include <iostream>

#include "faults/flap_run.h"
#include "support/vlan.h"

namespace trovela {
namespace {

TEST(FlapFaults, MonitorFollowsAFlappingPortWithFlatResources) {
  if (!test::is_root()) GTEST_SKIP() << test::kNeedsRoot;
  test::FlapOptions options;
  options.seconds = 60;
  options.seed = 7;
  options.lan = "tvp";
  const test::FlapReport report = test::run_flap(options);
  std::cout << "[faults] " << test::describe(report);
  ASSERT_EQ(report.error, "");
  EXPECT_TRUE(report.problems.empty());
  // A check a second and a rescan after each loss make some twenty checks in 60 s; a monitor
  // that stopped checking would make one or two. (How many of them meet an open port depends
  // on how the checks fall against the phases, so that count decides nothing.)
  EXPECT_GE(report.checks.size(), 5u);
  ASSERT_GE(report.samples, 3u);
  EXPECT_EQ(report.end.fds, report.start.fds);
  EXPECT_EQ(report.end.threads, report.start.threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer keeps freed memory resident for a while; its figures are printed only.)
  EXPECT_LT(report.end.rss_kib - report.start.rss_kib, 1024) << "KiB of growth";
#endif
}

}  // namespace
}  // namespace trovela
