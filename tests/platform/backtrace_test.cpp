// The fatal path's details: the failure's kind in readable form, and a call chain whose every
// line is a frame (named where the platform can name it).
#include "platform/backtrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trovela {
namespace {

struct LocalFailure {};

TEST(Backtrace, FailureKindIsTheDemangledTypeOfTheFailureBeingHandled) {
  struct Case {
    const char* name;
    void (*raise)();
    std::string kind;
  };
  const Case cases[] = {
      {"library class", [] { throw std::runtime_error("x"); }, "std::runtime_error"},
      {"not a class", [] { throw 42; }, "int"},
      {"a class of ours", [] { throw LocalFailure{}; },
       "trovela::(anonymous namespace)::LocalFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
    } catch (...) {
      EXPECT_EQ(current_failure_kind(), c.kind);
    }
  }
  EXPECT_EQ(current_failure_kind(), "unknown");
}

TEST(Backtrace, DemangleReadsMangledNamesAndKeepsOthers) {
  struct Case {
    const char* mangled;
    const char* readable;
  };
  for (const Case& c :
       {Case{"_ZN7trovela10call_chainB5cxx11Ev", "trovela::call_chain[abi:cxx11]()"},
        Case{"_ZNSt13runtime_errorD1Ev", "std::runtime_error::~runtime_error()"},
        Case{"main", "main"}, Case{"", ""}, Case{"_Z", "_Z"}}) {
    SCOPED_TRACE(c.mangled);
    EXPECT_EQ(demangle(c.mangled), c.readable);
  }
}

TEST(Backtrace, CallChainIsOneIndentedFrameALine) {
  const std::string chain = call_chain();
  ASSERT_FALSE(chain.empty());
  ASSERT_EQ(chain.back(), '\n');
  std::istringstream lines(chain);
  std::vector<std::string> frames;
  for (std::string line; std::getline(lines, line);) frames.push_back(line);
  // This test's own frames and the runner's below it.
  EXPECT_GE(frames.size(), 3U);
#if defined(_WIN32)
  // "name+0x1f [0x...]" where the debug-help library names it, else "[0x...]".
  const std::regex frame(R"(    (\S.*\+0x[0-9a-f]+ )?\[0x[0-9a-f]+\])");
#else
  // execinfo's "binary(name+0x1f) [0x...]".
  const std::regex frame(R"(    \S.* \[0x[0-9a-f]+\])");
#endif
  for (const std::string& line : frames) {
    EXPECT_TRUE(std::regex_match(line, frame)) << line;
  }
}

}  // namespace
}  // namespace trovela
