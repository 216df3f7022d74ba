// The session's one launcher, as every platform has it: a later start finds the first, asks it to
// show itself and ends; a released lock lets the next start be the first; another directory is
// another launcher's; a holder that does not answer is reported, and a failing show keeps the
// listener.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/single_instance_fixture.h"
#include "support/temp_dir.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using Kind = InstanceClaim::Kind;

class SingleInstance : public test::InstanceFixture {
 protected:
  SingleInstance() { dir = temp_dir.path(); }

  test::TempDir temp_dir{"trovela_instance_test."};
};

TEST_F(SingleInstance, LaterStartsFindTheFirstAndAskItToShow) {
  auto first = first_launcher();
  ASSERT_TRUE(first);
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    const InstanceClaim later = claim_instance(dir);
    EXPECT_EQ(later.kind, Kind::other_running);
    EXPECT_TRUE(later.shown) << later.error;
    EXPECT_FALSE(later.lock);
    EXPECT_TRUE(shown(start)) << shows.load();
  }
  // The first one is unaffected: it still holds the session.
  EXPECT_EQ(claim_instance(dir).kind, Kind::other_running);

  first.reset();
  const InstanceClaim next = claim_instance(dir);
  EXPECT_EQ(next.kind, Kind::first) << "a released lock still blocks: " << next.error;
}

TEST_F(SingleInstance, ReleasedLockLetsTheNextStartBeFirst) {
  {
    const auto lock = first_launcher();
    ASSERT_TRUE(lock);
    EXPECT_EQ(claim_instance(dir).kind, Kind::other_running);
  }
  const InstanceClaim next = claim_instance(dir);
  EXPECT_EQ(next.kind, Kind::first) << next.error;
  EXPECT_TRUE(next.lock && next.lock->listening()) << next.error;
}

// Another directory is another launcher's: neither sees the other.
TEST_F(SingleInstance, DirectoriesDoNotShareALock) {
  const auto lock = first_launcher();
  ASSERT_TRUE(lock);
  const fs::path other = dir / "other";
  fs::create_directory(other);
  const InstanceClaim claim = claim_instance(other);
  EXPECT_EQ(claim.kind, Kind::first) << claim.error;
  EXPECT_NE(instance_channel(other), instance_channel(dir));
}

// A holder that does not answer yet (it has not started listening) leaves a later start with
// shown false and a reason, within its bound.
TEST_F(SingleInstance, SilentHolderIsReportedNotWaitedForForever) {
  InstanceClaim first = claim_instance(dir);
  ASSERT_EQ(first.kind, Kind::first) << first.error;
  const InstanceClaim later = claim_instance(dir, /*answer_timeout=*/0.3);
  EXPECT_EQ(later.kind, Kind::other_running);
  EXPECT_FALSE(later.shown);
  EXPECT_FALSE(later.error.empty());
}

// A failing show callable ends neither the listener nor the answer to the next start.
TEST_F(SingleInstance, FailingShowKeepsTheListener) {
  InstanceClaim claim = claim_instance(dir);
  ASSERT_TRUE(claim.lock);
  claim.lock->listen([this] {
    ++shows;
    throw std::runtime_error("no window yet");
  });
  EXPECT_TRUE(claim_instance(dir).shown);
  EXPECT_TRUE(shown(1));
  EXPECT_TRUE(claim_instance(dir).shown);
  EXPECT_TRUE(shown(2));
}

}  // namespace
}  // namespace trovela
