// The one owner of a Windows kernel handle: it closes what it holds on every way out, a move
// hands the handle over, and close() reports its result once.
#include "platform/unique_handle_windows.h"

#include <gtest/gtest.h>

#include <utility>

namespace trovela::win {
namespace {

HANDLE new_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != 0;
}

TEST(UniqueHandle, ClosesOnEveryWayOut) {
  const HANDLE first = new_event();
  const HANDLE second = new_event();
  ASSERT_TRUE(is_open(first) && is_open(second));
  {
    const UniqueHandle owner(first);
    UniqueHandle other(second);
    // Moved from: the new owner alone closes it.
    const UniqueHandle moved(std::move(other));
    EXPECT_FALSE(other.valid());
    EXPECT_EQ(moved.get(), second);
  }
  EXPECT_FALSE(is_open(first));
  EXPECT_FALSE(is_open(second));
}

TEST(UniqueHandle, TakingAnotherHandleClosesTheOneHeld) {
  const HANDLE first = new_event();
  const HANDLE second = new_event();
  const HANDLE third = new_event();
  UniqueHandle owner(first);
  UniqueHandle other(second);
  owner = std::move(other);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  owner.reset(third);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(owner.get(), third);
  // Given up: the caller owns it again.
  EXPECT_EQ(owner.release(), third);
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(is_open(third));
  CloseHandle(third);
}

TEST(UniqueHandle, NoneIsEitherNullOrInvalidAndCloseReportsOnce) {
  for (const HANDLE none : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    UniqueHandle owner(none);
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(owner.close());  // nothing to close is no success
  }
  UniqueHandle owner(new_event());
  const HANDLE held = owner.get();
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(held));
  EXPECT_FALSE(owner.close());
}

}  // namespace
}  // namespace trovela::win
