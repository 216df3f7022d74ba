// The session's one launcher on POSIX: the lock file and the socket beside it, what the socket
// answers and to whom, and the private directory they live in.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/single_instance_fixture.h"
#include "support/temp_dir.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = InstanceClaim::Kind;

class SingleInstance : public test::InstanceFixture {
 protected:
  SingleInstance() { dir = temp_dir.path(); }

  // Sends raw bytes to the socket and returns what came back before the listener closed.
  std::string send_raw(const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "trovela.sock").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test program. The half-close after it marks the end of input, so a request without its
    // newline is not mistaken for one still arriving.
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    // Both an orderly close and an error end the loop, and whatever arrived before either is
    // returned.
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
    ::close(fd);
    return answer;
  }

  test::TempDir temp_dir{"trovela_instance_test."};
};

TEST_F(SingleInstance, ALauncherThatDiedLeavesNothingThatBlocks) {
  // A launcher killed without any cleanup: its lock file and its socket file stay behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceClaim claim = claim_instance(dir);
    claim.lock.release();  // never cleaned up, as after a kill -9
    ::_exit(claim.kind == Kind::first ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(dir / "trovela.sock"));

  auto first = first_launcher();
  ASSERT_TRUE(first);
  const InstanceClaim later = claim_instance(dir);
  EXPECT_EQ(later.kind, Kind::other_running);
  EXPECT_TRUE(later.shown) << "the stale socket was not replaced: " << later.error;
  EXPECT_TRUE(shown(1));
}

TEST_F(SingleInstance, OnlyTheExactRequestIsAnswered) {
  auto first = first_launcher();
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"the request", "show\n", "ok\n"},
      {"nothing", "", ""},
      {"no newline", "show", ""},
      {"other case", "SHOW\n", ""},
      {"longer", "show\nshow\n", ""},
      {"another word", "quit\n", ""},
      {"binary", std::string("\0\xff\n", 3), ""},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_raw(c.bytes), c.answer);
    if (!c.answer.empty()) ++expected;
    EXPECT_TRUE(shown(expected));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shows, expected);
  // The listener is still there after all of it.
  EXPECT_TRUE(claim_instance(dir).shown);
}

TEST_F(SingleInstance, ARequestFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  auto first = first_launcher();
  ASSERT_TRUE(first);
  // Loose modes, as if the directory were shared, so that another user reaches the socket.
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "trovela.sock").c_str(), 0777);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "trovela.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::send(fd, "show\n", 5, MSG_NOSIGNAL);
    // An end of stream and a receive error both count as a refusal; a single byte of answer is
    // already a failure.
    char answer[8];
    ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: no such user, 3: could not connect";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shows, 0);
  EXPECT_TRUE(claim_instance(dir).shown) << "the listener did not survive the refusal";
}

mode_t mode_of_dir(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST_F(SingleInstance, TheDirectoryIsAlwaysPrivate) {
  const fs::path runtime = dir / "runtime";
  const fs::path loose = dir / "loose";
  const fs::path temp = dir / "temp";
  for (const auto& [path, mode] : {std::pair{runtime, 0700}, {loose, 0777}, {temp, 0700}}) {
    fs::create_directory(path);
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }
  const fs::path own = temp / ("trovela-" + std::to_string(::geteuid()));
  struct Case {
    const char* name;
    std::string xdg_runtime_dir;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"the runtime directory", runtime.string(), runtime},
      {"no runtime directory", "", own},
      {"a runtime directory others may write", loose.string(), own},
      {"a missing runtime directory", (dir / "missing").string(), own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
    env.set("TMPDIR", temp.string());
    const Result<fs::path> got = instance_dir();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
    struct stat info{};
    ASSERT_EQ(::lstat(c.expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }

  // A directory of that name that someone else could write (or made first) is never used: the
  // lock and the socket go under the user's cache folder instead, and the single instance holds.
  ::chmod(own.c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  }
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", "");
  env.set("TMPDIR", temp.string());
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  const Result<fs::path> moved = instance_dir();
  ASSERT_TRUE(moved) << moved.error();
  const fs::path fallback = dir / "cache" / "trovela" / own.filename();
  EXPECT_EQ(*moved, fallback);
  EXPECT_EQ(mode_of_dir(fallback), 0700U);
  EXPECT_EQ(claim_instance(*moved).kind, Kind::first);
  EXPECT_EQ(claim_instance(dir / "missing").kind, Kind::unavailable);
}

}  // namespace
}  // namespace trovela
