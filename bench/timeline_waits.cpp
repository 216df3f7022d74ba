// Prints the controller's fixed waits (app_timeline.h) as shell assignments, one a line, for
// bench/road_bench.sh: its targets and its time line are drawn from the code's own figures.
#include <cstdio>

#include "app_timeline.h"

int main() {
  using namespace trovela::timeline;
  std::printf("wait_splash=%.3g\n", kSplash);
  std::printf("wait_setup_page=%.3g\n", kSetupPageLoad);
  std::printf("wait_after_found=%.3g\n", kAfterFound);
  std::printf("wait_after_launching=%.3g\n", kAfterLaunching);
  std::printf("wait_before_bar=%.3g\n", kBeforeBar);
  std::printf("wait_to_first_request=%.3g\n", kToFirstRequest);
  return 0;
}
