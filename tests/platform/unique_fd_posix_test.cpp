/*
 * Checks an owner of file descriptors against real pipe ends, asking the kernel after each step
 * whether a number is still open. Ends that no owner holds are closed by hand.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace trovela {
namespace {

// F_GETFD changes nothing and fails on a closed number. Numbers are reused, so a test must ask
// before it opens anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct PipeFds {
  int read_end = -1;
  int write_end = -1;
};

PipeFds open_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, ClosesOnEveryWayOut) {
  const PipeFds pipe = open_pipe();
  {
    // The inner scope runs the destructors before the checks below it.
    const UniqueFd read_end(pipe.read_end);
    UniqueFd write_end(pipe.write_end);
    // Moved from: the new owner alone closes it.
    UniqueFd moved(std::move(write_end));
    EXPECT_FALSE(write_end.valid());
    EXPECT_EQ(moved.get(), pipe.write_end);
  }
  EXPECT_FALSE(is_open(pipe.read_end));
  EXPECT_FALSE(is_open(pipe.write_end));
}

TEST(UniqueFd, TakingAnotherDescriptorClosesTheOneHeld) {
  const PipeFds first = open_pipe();
  const PipeFds second = open_pipe();
  UniqueFd owner(first.read_end);
  UniqueFd other(second.read_end);
  owner = std::move(other);
  EXPECT_FALSE(is_open(first.read_end));
  EXPECT_TRUE(is_open(second.read_end));
  // The move left second.read_end with owner, so this reset must close that one.
  owner.reset(first.write_end);
  EXPECT_FALSE(is_open(second.read_end));
  EXPECT_EQ(owner.get(), first.write_end);
  ::close(second.write_end);
}

TEST(UniqueFd, CloseReportsItsResultOnce) {
  const PipeFds pipe = open_pipe();
  UniqueFd owner(pipe.read_end);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(pipe.read_end));
  // Nothing left to close: the failure is reported, and nothing else is closed by mistake.
  EXPECT_EQ(owner.close(), -1);
  // errno is read straight after the failed close, before another call can overwrite it.
  EXPECT_EQ(errno, EBADF);
  ::close(pipe.write_end);
}

}  // namespace
}  // namespace trovela
