// What the network tests share: the lines a call prints, and the certificate they serve.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovela {

using Lines = std::vector<std::string>;

inline Lines split_lines(const std::string& text) {
  Lines lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Runs fn with standard output captured; returns the lines it printed.
template <typename Fn>
Lines printed_by(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return split_lines(::testing::internal::GetCapturedStdout());
}

inline const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

}  // namespace trovela
