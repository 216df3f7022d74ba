#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace trovela {
namespace {

// Tills that share a moment must not share a wait: the draws stay in [0, 1), spread over the
// interval, and differ from one thread to the next, however many threads draw at once.
TEST(RandomUnit, DrawsFromManyThreadsStayInTheUnitIntervalAndSpread) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 2000;
  std::vector<std::vector<double>> drawn(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&into = drawn[t]] {
      into.reserve(kDraws);
      for (int i = 0; i < kDraws; ++i) into.push_back(random_unit());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<double> distinct;
  int low_half = 0;
  for (const std::vector<double>& values : drawn) {
    for (const double value : values) {
      ASSERT_GE(value, 0.0);
      ASSERT_LT(value, 1.0);
      distinct.insert(value);
      if (value < 0.5) ++low_half;
    }
  }
  // 16000 draws from 2^53 values: a repeat would mean threads shared a sequence.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kDraws));
  // Far outside these bounds only a broken distribution lands (about 25 standard deviations).
  EXPECT_GT(low_half, kThreads * kDraws * 2 / 5);
  EXPECT_LT(low_half, kThreads * kDraws * 3 / 5);
}

}  // namespace
}  // namespace trovela
