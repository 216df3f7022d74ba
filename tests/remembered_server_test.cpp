// The server named with "--server": the strict reading of HOST[:CERT_PORT] and its private
// file (written, read back, refused when it holds something else, forgotten). No platform's
// own rules here: the file's modes are in remembered_server_posix_test.cpp.
#include "remembered_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

TEST(NamedServer, ReadsHostAndPortStrictly) {
  struct Case {
    std::string text;
    std::optional<NamedServer> expected;  // else refused
  };
  // The longest label that is accepted; the table refuses one of 64. Four labels of 63 with three
  // dots make 4 * 63 + 3 = 255 characters, refused for the total although each label fits.
  const std::string long_label(63, 'a');
  // Without a port the expected one is 8443. A port is plain decimal from 1 to 65535, with no
  // sign, space or leading zero. A name of only digits and dots has to be a full IPv4 address, so
  // "192.168.78" and "1234" are refused while "3com.example" passes. The string with a zero byte
  // is given its length, 6, or it would end at "shop" and be accepted.
  const std::vector<Case> cases = {
      {"192.168.78.20", NamedServer{"192.168.78.20", 8443}},
      {"192.168.78.20:9443", NamedServer{"192.168.78.20", 9443}},
      {"till-server", NamedServer{"till-server", 8443}},
      {"Server-1.shop.example:1", NamedServer{"Server-1.shop.example", 1}},
      {"a.b.c:65535", NamedServer{"a.b.c", 65535}},
      {long_label + ".example", NamedServer{long_label + ".example", 8443}},
      {"3com.example", NamedServer{"3com.example", 8443}},
      // Refused.
      {"", std::nullopt},
      {":8443", std::nullopt},
      {"server:", std::nullopt},
      {"server:0", std::nullopt},
      {"server:65536", std::nullopt},
      {"server:08443", std::nullopt},
      {"server:+443", std::nullopt},
      {"server:84 43", std::nullopt},
      {"server:8443:1", std::nullopt},
      {"192.168.78.256", std::nullopt},
      {"192.168.078.20", std::nullopt},
      {"192.168.78", std::nullopt},
      {"1234", std::nullopt},
      {"-server", std::nullopt},
      {"server-.shop", std::nullopt},
      {"shop..example", std::nullopt},
      {"shop.example.", std::nullopt},
      {".shop", std::nullopt},
      {"shop_server", std::nullopt},
      {"shop server", std::nullopt},
      {"https://shop", std::nullopt},
      {"shop/x", std::nullopt},
      {"[::1]:8443", std::nullopt},
      {"s\xc3\xa9rver", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {long_label + "." + long_label + "." + long_label + "." + long_label, std::nullopt},
      {std::string("shop\0x", 6), std::nullopt},
      {"shop\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<NamedServer> server = parse_named_server(c.text);
    // One check serves both kinds of row. Once it holds, a server that was read also has an
    // expected value to compare with.
    ASSERT_EQ(server.ok(), c.expected.has_value()) << (server ? "" : server.error());
    if (server) {
      EXPECT_EQ(*server, *c.expected);
      // The text form reads back as the same server.
      const Result<NamedServer> again = parse_named_server(named_server_text(*server));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *server);
    } else {
      EXPECT_FALSE(server.error().empty());
      // This covers the input "shop\n" too, so a message that quotes the text may not carry its
      // line break along.
      EXPECT_EQ(server.error().find('\n'), std::string::npos);
    }
  }
}

TEST(RememberedServer, IsWrittenReadBackAndForgotten) {
  test::TempDir dir;
  const fs::path file = dir.path() / "data" / "trovela" / "server";
  // A missing file is a success without a value, not a failure.
  ASSERT_TRUE(read_remembered_server(file).ok());
  EXPECT_FALSE(read_remembered_server(file)->has_value()) << "nothing named yet";

  ASSERT_TRUE(remember_server(file, NamedServer{"till-server.shop.example", 9443}).ok());
  // The whole content is one line with the port written out.
  EXPECT_EQ(test::read_file(file), "till-server.shop.example:9443\n");
  const auto read = read_remembered_server(file);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  // The parentheses keep the macro from taking the comma inside the braces as the start of another
  // argument.
  EXPECT_EQ(**read, (NamedServer{"till-server.shop.example", 9443}));

  // A second --server replaces the first.
  ASSERT_TRUE(remember_server(file, NamedServer{"10.20.0.5", 8443}).ok());
  EXPECT_EQ(**read_remembered_server(file), (NamedServer{"10.20.0.5", 8443}));

  // The result has two layers: ok() says that nothing went wrong, the bool whether there was a
  // file to remove. Forgetting twice is therefore a success that gives false.
  const Result<bool> removed = forget_remembered_server(file);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(file));
  const Result<bool> again = forget_remembered_server(file);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

// A file that holds anything but one server is refused with a line naming it, never taken
// for a server.
TEST(RememberedServer, RefusesAFileThatHoldsNoServer) {
  test::TempDir dir;
  const fs::path file = dir.path() / "trovela" / "server";
  // Makes the directory through the real writer; the loop then only swaps the content. The read at
  // the end of the test succeeds after the same write_file, which shows that the refusals come
  // from the content.
  ASSERT_TRUE(remember_server(file, NamedServer{"10.20.0.5", 8443}).ok());
  const std::vector<std::string> contents = {"",
                                             "\n",
                                             "10.20.0.5:8443\n10.20.0.6\n",
                                             "https://x\n",
                                             "10.20.0.5:99999\n",
                                             std::string("10.20.0.5\0", 10)};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    test::write_file(file, content);
    const auto read = read_remembered_server(file);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(file.string()), std::string::npos) << read.error();
  }
  // The reader takes more than remember_server writes: a CRLF line end is accepted, and a missing
  // port is read as 8443.
  test::write_file(file, "10.20.0.5\r\n");
  ASSERT_TRUE(read_remembered_server(file).ok());
  EXPECT_EQ(**read_remembered_server(file), (NamedServer{"10.20.0.5", 8443}));
}

}  // namespace
}  // namespace trovela
