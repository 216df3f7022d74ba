// The reload row of a page whose web process keeps ending: growing pauses, the bound, a new row
// after a calm spell or a move of the owner's.
#include "shell/gtk/page_recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace trovela::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = RecoveryBudget::Clock;

std::vector<long long> pauses_of(RecoveryBudget& budget, Clock::time_point& now, int failures,
                                 std::chrono::milliseconds apart) {
  std::vector<long long> pauses;
  for (int i = 0; i < failures; ++i) {
    const auto pause = budget.next_reload(now);
    pauses.push_back(pause ? pause->count() : -1);
    now += apart;
  }
  return pauses;
}

TEST(PageRecovery, PausesGrowUpToTheLongestAndTheRowEndsAtItsBound) {
  struct Case {
    const char* name;
    RecoveryPolicy policy;
    std::vector<long long> expected;  // -1: given up
  };
  const Case cases[] = {
      {"the default row", RecoveryPolicy{}, {1000, 2000, 4000, 8000, 16000, -1, -1}},
      {"capped pauses",
       RecoveryPolicy{6, 500ms, 3000ms, 2min},
       {500, 1000, 2000, 3000, 3000, 3000, -1}},
      {"no reload at all", RecoveryPolicy{0, 1000ms, 1000ms, 2min}, {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryBudget budget(c.policy);
    auto now = Clock::time_point{} + 1h;
    EXPECT_EQ(pauses_of(budget, now, static_cast<int>(c.expected.size()), 1s), c.expected);
  }
}

TEST(PageRecovery, ACalmSpellOrAMoveStartsANewRow) {
  RecoveryBudget budget(RecoveryPolicy{3, 1000ms, 30000ms, 60s});
  auto now = Clock::time_point{} + 1h;
  EXPECT_EQ(pauses_of(budget, now, 2, 59s), (std::vector<long long>{1000, 2000}));
  // Failures closer together than the calm spell stay in one row ...
  EXPECT_EQ(budget.failures_in_a_row(), 2);
  now += 1s;  // ... and a page that ran a whole spell since the last starts afresh.
  EXPECT_EQ(pauses_of(budget, now, 4, 1s), (std::vector<long long>{1000, 2000, 4000, -1}));
  budget.reset();
  EXPECT_EQ(pauses_of(budget, now, 1, 1s), (std::vector<long long>{1000}));
}

}  // namespace
}  // namespace trovela::gtk
