#include "platform/detached_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace trovela {
namespace {

using ::testing::IsEmpty;

// Runs `body` through start_detached and returns what the thread wrote to standard error, once
// the thread has let go of its body (its entry has returned).
std::string stderr_of_thread(const std::function<void()>& body) {
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> alive = token;
  ::testing::internal::CaptureStderr();
  start_detached("[Test] Worker thread failed", [token, body] { body(); });
  token.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!alive.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(alive.expired()) << "the thread did not end";
  return err;
}

TEST(StartDetached, RunsTheBodyAndContainsItsFailure) {
  struct Case {
    const char* label;
    std::function<void()> body;
    std::string line;  // empty: nothing written
  };
  const Case cases[] = {
      {"ends normally", [] {}, ""},
      {"failure with a text", [] { throw std::runtime_error("no route"); },
       "[Test] Worker thread failed: no route\n"},
      {"failure without a text", [] { throw 7; }, "[Test] Worker thread failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string err = stderr_of_thread(c.body);
    if (c.line.empty()) {
      EXPECT_THAT(err, IsEmpty());
    } else {
      EXPECT_EQ(err, c.line);
    }
  }
}

}  // namespace
}  // namespace trovela
