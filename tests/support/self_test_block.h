// The packaged self-test's block of lines, and a fixture that runs it in packaged mode, for
// the self-test's tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "main.h"
#include "support/temp_dir.h"

namespace trovela::test {

namespace fs = std::filesystem;

inline const std::string kRule(40, '=');

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The block without the lines the address detection may print between lines 4 and 5.
inline std::vector<std::string> block_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : lines_of(text)) {
    if (line.rfind("[Network]", 0) != 0) lines.push_back(line);
  }
  return lines;
}

inline std::vector<std::string> expected_block(const std::string& local_ip, const std::string& http,
                                               bool passed) {
  return {"",
          kRule,
          "[TEST] Frozen App Network Diagnostics",
          kRule,
          "[TEST] Local IP: " + local_ip,
          http,
          "[TEST] UDP socket: OK",
          "[TEST] TCP socket: OK",
          kRule,
          passed ? "[TEST] All network tests PASSED" : "[TEST] Some network tests FAILED",
          kRule,
          ""};
}

class SelfTestFixture : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "base" / "ui");
    config::initialize_with(root_ / "base", root_ / "tmp", /*frozen=*/true);
  }

  // Runs the self-test and returns {result, output}.
  static std::pair<bool, std::string> run(const std::string& echo_url) {
    testing::internal::CaptureStdout();
    const bool passed = test_frozen_network(echo_url);
    return {passed, testing::internal::GetCapturedStdout()};
  }

  TempDir temp_{"trovela_self_test_"};
  fs::path root_ = temp_.path();
};

}  // namespace trovela::test
