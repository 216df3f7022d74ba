// What the configuration tests of every platform start from: roots of their own (a base and a
// temporary directory under one fresh directory) and initialisation run against them.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "support/temp_dir.h"

namespace trovela::test {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "tmp"); }

  // Runs initialisation against our own roots and returns what it printed.
  static std::string initialize(const std::filesystem::path& base,
                                const std::filesystem::path& temp, bool frozen) {
    ::testing::internal::CaptureStdout();
    config::initialize_with(base, temp, frozen);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir temp_{"trovela-config-"};
  std::filesystem::path root_ = temp_.path();
};

}  // namespace trovela::test
