// The session's one launcher, as every platform has it: a later start finds the first, asks it to
// show itself and ends; a released lock lets the next start be the first.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include "support/single_instance_fixture.h"
#include "support/temp_dir.h"

namespace trovela {
namespace {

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

}  // namespace
}  // namespace trovela
