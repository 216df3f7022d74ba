// The session's one launcher on Windows: the named mutex tells the first start from later ones,
// the pipe carries the show request (the whole request and nothing else), a later start in a
// process of its own finds the first by name alone, and a release ends the listener.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/text_windows.h"
#include "support/single_instance_fixture.h"
#include "support/wait_for.h"
#include "support/windows_env.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = InstanceClaim::Kind;

// The directory of the later start that ASecondProcessAsksTheFirstToShow runs in a child.
constexpr const char* kChildDirVariable = "TROVELA_INSTANCE_TEST_DIR";

class SingleInstanceWindows : public test::InstanceFixture {
 protected:
  void SetUp() override {
    // Only the path's name matters here: the mutex and the pipe are named after it.
    static std::atomic<int> next{0};
    dir = fs::temp_directory_path() / ("trovela_instance_" + std::to_string(GetCurrentProcessId()) +
                                       "_" + std::to_string(next++));
  }

  // Sends one message on the pipe and returns the answer (empty when none came).
  std::string send_raw(const std::string& bytes) {
    const std::wstring name = win::widen(instance_channel(dir));
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 200 && pipe == INVALID_HANDLE_VALUE; ++tries) {
      pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
      if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name.c_str(), 50);
    }
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << win::error_text(GetLastError());
    if (pipe == INVALID_HANDLE_VALUE) return {};
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // A refused request is dropped: the listener disconnects and the read fails.
    char buffer[64];
    DWORD got = 0;
    std::string answer;
    if (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) answer.assign(buffer, got);
    CloseHandle(pipe);
    return answer;
  }
};

// The later start as its own process: the mutex and the pipe are found by name alone.
TEST_F(SingleInstanceWindows, ASecondProcessAsksTheFirstToShow) {
  const auto lock = first_launcher();
  ASSERT_TRUE(lock);
  test::ScopedEnvironment env;
  env.set(kChildDirVariable, dir.string());
  ProcessOptions options;
  options.timeout = 60s;
  const ProcessResult child =
      run_process(executable_path().string(),
                  {"--gtest_filter=SingleInstanceWindows.DISABLED_LaterStartInAChild",
                   "--gtest_also_run_disabled_tests"},
                  options);
  ASSERT_TRUE(child.started) << child.error;
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  EXPECT_TRUE(shown(1)) << shows.load();
}

// Run by ASecondProcessAsksTheFirstToShow in a child process, never on its own.
TEST_F(SingleInstanceWindows, DISABLED_LaterStartInAChild) {
  const std::string first = test::ScopedEnvironment::read(kChildDirVariable).value_or("");
  ASSERT_FALSE(first.empty()) << kChildDirVariable << " is not set";
  const InstanceClaim later = claim_instance(first);
  EXPECT_EQ(later.kind, Kind::other_running);
  EXPECT_TRUE(later.shown) << later.error;
}

TEST_F(SingleInstanceWindows, OnlyTheWholeRequestShows) {
  const auto lock = first_launcher();
  ASSERT_TRUE(lock);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"another word", "eval\n"},
      {"the request and more", std::string(kShowRequest) + "x"},
      {"the request cut short", "show"},
      {"a long message", std::string(4000, 'a')},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_raw(c.bytes), "");
  }
  EXPECT_EQ(shows.load(), 0);
  EXPECT_EQ(send_raw(std::string(kShowRequest)), kShowAnswer);
  EXPECT_TRUE(shown(1));
  // The listener survived the refusals and still answers a real start.
  EXPECT_TRUE(claim_instance(dir).shown);
}

// The released lock ends its listener even while a peer sits connected without a word.
TEST_F(SingleInstanceWindows, ReleaseEndsTheListenerUnderAConnectedPeer) {
  auto lock = first_launcher();
  ASSERT_TRUE(lock);
  const std::wstring name = win::widen(instance_channel(dir));
  HANDLE peer = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(test::wait_for(
      [&] {
        peer = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        return peer != INVALID_HANDLE_VALUE;
      },
      5s, 10ms));
  lock.reset();
  CloseHandle(peer);
  EXPECT_EQ(claim_instance(dir).kind, Kind::first);
}

TEST_F(SingleInstanceWindows, InstanceDirIsTheUsersPrivateDataFolder) {
  const Result<fs::path> got = instance_dir();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(fs::is_directory(*got));
  EXPECT_EQ(got->filename(), "trovela");
}

}  // namespace
}  // namespace trovela
