// The system family of an os_name() answer, and the locale-free lower case it rests on.
#include "platform/os.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ascii.h"

namespace trovela {
namespace {

// The whole name has to match once case is ignored: a suffix, a leading space or a trailing
// newline makes it other, as does an empty name.
TEST(OsFamily, NamesInAnyCase) {
  const struct {
    const char* name;
    OsFamily family;
  } cases[] = {
      {"Windows", OsFamily::windows}, {"WINDOWS", OsFamily::windows},
      {"windows", OsFamily::windows}, {"Darwin", OsFamily::darwin},
      {"darwin", OsFamily::darwin},   {"DARWIN", OsFamily::darwin},
      {"Linux", OsFamily::other},     {"FreeBSD", OsFamily::other},
      {"", OsFamily::other},          {"Windows NT", OsFamily::other},
      {" Windows", OsFamily::other},  {"Darwin\n", OsFamily::other},
  };
  for (const auto& c : cases) {
    // PrintToString quotes and escapes the name, so the row with a newline stays readable in the
    // trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
    EXPECT_EQ(os_family(c.name), c.family);
  }
}

// Ties the two functions together: if os_name() changed its spelling, os_family() would fall back
// to other, and this fails on Windows and macOS.
TEST(OsFamily, ThisSystemsOwnName) {
#ifdef _WIN32
  EXPECT_EQ(os_family(os_name()), OsFamily::windows);
#elif defined(__APPLE__)
  EXPECT_EQ(os_family(os_name()), OsFamily::darwin);
#else
  EXPECT_EQ(os_family(os_name()), OsFamily::other);
#endif
}

// The UTF-8 row holds a capital A with umlaut, which a locale-aware conversion could change. The
// last row is built with its length so that the text goes on past the zero byte.
TEST(AsciiLower, OnlyAsciiLettersChange) {
  const struct {
    std::string text;
    std::string lowered;
  } cases[] = {
      {"", ""},
      {"HTTPS://Example.LAN:8443/", "https://example.lan:8443/"},
      {"already lower 123", "already lower 123"},
      {"@[`{", "@[`{"},                  // the bytes just outside A-Z and a-z
      {"\xC3\x84pfel", "\xC3\x84pfel"},  // UTF-8 bytes kept as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ascii_lower(c.text), c.lowered);
  }
}

}  // namespace
}  // namespace trovela
