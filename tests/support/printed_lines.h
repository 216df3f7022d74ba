// What the network tests share: the lines a call prints.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace trovela::test {

using Lines = std::vector<std::string>;

// Runs fn with standard output captured; returns the lines it printed.
template <typename Fn>
Lines printed_by(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return split_lines(::testing::internal::GetCapturedStdout());
}

}  // namespace trovela::test
