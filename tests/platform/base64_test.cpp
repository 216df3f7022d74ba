#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovela {
namespace {

TEST(Base64, StandardAlphabetPaddingAndNoLineBreaks) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},  // the two last letters of the standard alphabet
      {std::string("\x30\x82\x00\xff", 4), "MIIA/w=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base64_encode(c.in), c.out);
  }
  // A long input stays one line (data URIs and PEM bodies are cut by their writers).
  const std::string long_text = base64_encode(std::string(3000, 'x') + every_byte);
  EXPECT_EQ(long_text.size(), 4 * ((3000 + 256 + 2) / 3));
  EXPECT_EQ(long_text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(long_text.find('\0'), std::string::npos);
  EXPECT_EQ(long_text.substr(0, 8), "eHh4eHh4");
}

}  // namespace
}  // namespace trovela
