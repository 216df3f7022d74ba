// The guard of the shell's C callbacks: a throw ends at it with one line naming the callback, and
// the callback answers its fallback; a body that returns is untouched.
#include "shell/gtk/signal_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace trovela::gtk {
namespace {

// Shares no base with std::exception, so only a catch-all handler can stop it, and there is no
// message to print.
struct NotAnException {};

TEST(SignalGuard, AThrowEndsAtTheGuardWithOneLineAndTheFallback) {
  struct Case {
    const char* name;
    void (*body)();
    const char* line;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("boom"); },
       "[App] load handler failed: boom\n"},
      {"no thread could start",
       [] {
         // The text of what() after "thread" depends on the standard library and system, so this
         // row has no exact line and only its beginning is compared.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       nullptr},
      {"something that is no exception", [] { throw NotAnException{}; },
       "[App] load handler failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // The fallback 7 differs from the 1 the body would return, so the answer shows which path was
    // taken.
    const int answer = guarded("load handler", 7, [&] {
      c.body();
      return 1;
    });
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, 7);
    if (c.line != nullptr) {
      EXPECT_EQ(written, c.line);
    } else {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(written.rfind("[App] load handler failed: thread", 0), 0U) << written;
    }
  }
}

TEST(SignalGuard, ABodyThatReturnsKeepsItsAnswerAndWritesNothing) {
  testing::internal::CaptureStderr();
  int runs = 0;
  // The body raises runs from 0 to 1 and returns 1 + 41 = 42, not the fallback 0.
  EXPECT_EQ(guarded("policy", 0, [&] { return ++runs + 41; }), 42);
  guarded("destroy", [&] { ++runs; });
  guarded("destroy", [] { throw std::logic_error("gone"); });
  EXPECT_EQ(runs, 2);
  // One capture spans all three calls, so this single line also shows that the two returning
  // bodies wrote nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[App] destroy failed: gone\n");
}

}  // namespace
}  // namespace trovela::gtk
