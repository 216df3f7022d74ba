// What the session-launcher tests of every platform start from: a directory of their own (set
// by the platform's fixture), a first launcher there that counts the show requests it takes,
// and a wait for that count.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/single_instance.h"
#include "support/wait_for.h"

namespace trovela::test {

class InstanceFixture : public ::testing::Test {
 protected:
  // A claim that is the session's launcher and counts the show requests it takes.
  std::unique_ptr<InstanceLock> first_launcher() {
    InstanceClaim claim = claim_instance(dir);
    EXPECT_EQ(claim.kind, InstanceClaim::Kind::first) << claim.error;
    if (!claim.lock) return nullptr;
    EXPECT_TRUE(claim.lock->listening()) << claim.error;
    claim.lock->listen([this] { ++shows; });
    return std::move(claim.lock);
  }

  // True once the first launcher has taken `count` show requests (within a few seconds).
  bool shown(int count) {
    return wait_for([&] { return shows.load() == count; }, std::chrono::seconds(5),
                    std::chrono::milliseconds(10));
  }

  std::filesystem::path dir;
  std::atomic<int> shows{0};
};

}  // namespace trovela::test
