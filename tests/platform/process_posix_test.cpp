/*
 * Checks that run_process finds bare program names through PATH and passes on exit codes 0 and 1.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

namespace trovela {
namespace {

TEST(RunProcess, FindsProgramsOnPath) {
  ProcessResult r = run_process("true", {});
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  r = run_process("false", {});
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace trovela
