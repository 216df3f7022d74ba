#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
const std::string kChild = TROVELA_PROCESS_CHILD;
// 128 + SIGKILL; a Windows child killed at the bound reports the same code.
constexpr int kKilledAtBound = 128 + 9;

TEST(RunProcess, CapturesOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
  };
  // A shell would split the spaced text and expand $HOME and *, so getting it back unchanged shows
  // that none is involved. Death by a signal is reported as 128 plus its number: 143 for SIGTERM,
  // which is 15.
  const std::vector<Case> cases = {
      {"nothing", {}, "", "", 0},
      {"stdout only", {"say", "hello world\n"}, "hello world\n", "", 0},
      {"both streams and a code", {"out", "3", "err", "2", "exit", "7"}, "ooo", "ee", 7},
      {"arguments are not split or expanded", {"say", "a b  $HOME *"}, "a b  $HOME *", "", 0},
      {"stdin is empty", {"stdin", "x"}, "0", "", 0},
      {"killed by a signal",
       {"say", "before", "signal", std::to_string(SIGTERM)},
       "before",
       "",
       128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run_process(kChild, c.args);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Far beyond a pipe's buffer on each stream, written alternately.
  const std::size_t size = 4 << 20;
  // 4194304 bytes per stream. Reading one pipe to its end before the other would hang: the child
  // blocks on the full pipe nobody reads and never closes the first.
  ProcessResult r = run_process(kChild, {"mix", std::to_string(size)});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(size, 'o'));
  EXPECT_EQ(r.err, std::string(size, 'e'));
}

TEST(RunProcess, ProgramThatCannotStart) {
  const test::TempDir temp{"trovela_process_test."};
  const std::filesystem::path& dir = temp.path();
  // Neither an executable file (POSIX) nor a program image (Windows).
  const auto not_executable = dir / "plain_file.exe";
  std::ofstream(not_executable) << "#!/bin/sh\necho no\n";
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read);

  const std::vector<std::string> programs = {"trovela-no-such-program-anywhere",
                                             (dir / "missing").string(), not_executable.string()};
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    ProcessResult r = run_process(program, {});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.error.find(program), std::string::npos) << r.error;
  }
  // A read-only file cannot be removed on Windows.
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_all);
}

TEST(RunProcess, BoundKillsAndReapsAHungChild) {
  ProcessOptions options;
  // Long enough for a cold start to print on a busy machine (Wine alone takes a good part of a
  // second), far below the child's ten minutes.
  options.timeout = 8s;
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = run_process(kChild, {"say", "partial", "sleep", "600000"}, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, kKilledAtBound);
  EXPECT_EQ(r.out, "partial");
  EXPECT_FALSE(r.error.empty());
  EXPECT_LT(elapsed, 120s);  // the bound held; without it the child sleeps ten minutes
}

TEST(RunProcess, DoesNotWaitForWhatTheChildLeftBehind) {
  // The child exits at once but leaves a process holding both pipes for a minute.
  ProcessOptions options;
  options.timeout = 120s;
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = run_process(kChild, {"say", "done", "orphan", "60000"}, options);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);  // not the orphan's minute
}

// Without capture the exit code must still come through, while out and err stay empty.
TEST(RunProcess, UncapturedStreamsAreLeftAlone) {
  ProcessOptions options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  ProcessResult r = run_process(kChild, {"exit", "3"}, options);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}

TEST(RunProcess, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  // Sized up front and never grown: each thread writes only its own slot, so no lock is needed,
  // and the main thread reads them after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string mark = std::to_string(t) + ":" + std::to_string(i);
        ProcessResult r =
            run_process(kChild, {"say", mark, "out", "100000", "exit", std::to_string(t)});
        // The mark differs for every run and the exit code for every thread, so output or a status
        // taken from another thread's child would show. For thread 3, run 4 the output must be
        // "3:4" followed by 100000 times o, with exit code 3.
        if (!r.started || r.exit_code != t || r.out != mark + std::string(100000, 'o')) {
          failures[t] = "run " + mark + " failed: " + r.error;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace trovela
