// 7. Port 443 flapping under a monitor that checks every second: the lost and back reports
// follow the port, and the monitor's process keeps its memory, descriptors and threads flat.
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
  // Some twenty phases of each kind in 60 s; a monitor that misses most of them is not following.
  EXPECT_GE(report.lost, 5);
  EXPECT_GE(report.back, 5);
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
