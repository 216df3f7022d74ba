/*
 * Checks how a base directory, a temporary directory and a packaged flag turn into paths,
 * directories, warnings and a logo data URI. The fixture tests call initialize first, because that
 * call sets the paths the other config functions then use. It hands back text that is empty when
 * there was nothing to report, so comparing with an empty string also checks for silence. The last
 * two tests call no initialize and read the fixed constants and the mode of this binary.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/config_fixture.h"

namespace fs = std::filesystem;
using namespace trovela;

namespace {

class ConfigTest : public test::ConfigFixture {
 protected:
  // A file stream creates no directories, so the parents come first. Binary mode keeps a newline
  // byte from becoming two on Windows, and the temporary stream closes at the end of its
  // statement, so the file is complete on return.
  static void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(ConfigTest, PathsFollowTheBaseAndTheTemporaryDirectory) {
  EXPECT_EQ(initialize(root_ / "base", root_ / "tmp", false), "");
  EXPECT_EQ(config::UI_PATH, root_ / "base" / "ui");
  EXPECT_EQ(config::ASSETS_PATH, root_ / "base" / "ui" / "assets");
  EXPECT_EQ(config::LOGO_PATH, root_ / "base" / "ui" / "assets" / "logo.png");
  EXPECT_EQ(config::CERT_PATH, root_ / "tmp" / "trovela_certs");
  EXPECT_TRUE(fs::is_directory(config::ASSETS_PATH));
  EXPECT_TRUE(fs::is_directory(config::CERT_PATH));
  // A second start finds both directories and says nothing.
  EXPECT_EQ(initialize(root_ / "base", root_ / "tmp", false), "");
}

TEST_F(ConfigTest, PackagedModeWritesNothingUnderTheResources) {
  // The packaged base does not exist, and initialize neither creates it nor warns about it.
  EXPECT_EQ(initialize(root_ / "package", root_ / "tmp", true), "");
  EXPECT_FALSE(fs::exists(root_ / "package"));
  EXPECT_TRUE(config::is_frozen());
  EXPECT_EQ(config::get_logo_base64(), "");
}

TEST_F(ConfigTest, DirectoriesThatCannotBeCreatedGiveOneWarningEach) {
  // A plain file stands where a directory is wanted, so creation below it fails whatever rights
  // the account has.
  write_file(root_ / "not-a-dir", "x");
  const std::string cert_only = initialize(root_ / "base", root_ / "not-a-dir", false);
  EXPECT_EQ(cert_only.rfind("[Config] Warning: Could not create cert path: ", 0), 0u) << cert_only;
  EXPECT_EQ(std::count(cert_only.begin(), cert_only.end(), '\n'), 1);

  const std::string both = initialize(root_ / "not-a-dir", root_ / "not-a-dir", false);
  EXPECT_NE(both.find("[Config] Warning: Could not create cert path: "), std::string::npos);
  // The leading newline demands an earlier line: the certificate warning comes before this one.
  EXPECT_NE(both.find("\n[Config] Warning: Could not create assets path: "), std::string::npos);
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);
}

TEST_F(ConfigTest, LogoDataUri) {
  initialize(root_ / "base", root_ / "tmp", false);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    std::string expected;
  };
  // Base64 makes four characters of three bytes: the six of GIF89a give eight, the eight of the
  // PNG signature give twelve with one = as padding.
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"zero bytes", std::string(), "data:image/png;base64,"},
      {"bytes", std::string("\x89PNG\r\n\x1a\n", 8), "data:image/png;base64,iVBORw0KGgo="},
      {"any content is labelled png", std::string("GIF89a"), "data:image/png;base64,R0lGODlh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the logo of the previous case. An empty string still has a value, so it writes a
    // zero-length file, while nullopt leaves no file.
    fs::remove(config::LOGO_PATH);
    if (c.bytes) write_file(config::LOGO_PATH, *c.bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(config::get_logo_base64(), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST_F(ConfigTest, UnreadableLogoIsReportedAndGivesNothing) {
  initialize(root_ / "base", root_ / "tmp", false);
  fs::create_directories(config::LOGO_PATH);  // exists, but cannot be read as a file
  testing::internal::CaptureStdout();
  EXPECT_EQ(config::get_logo_base64(), "");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("[Config] Logo error: ", 0), 0u) << printed;
}

TEST_F(ConfigTest, AppInfoListsSixEntriesInOrder) {
  initialize(root_ / "base", root_ / "tmp", false);
  const auto info = config::get_app_info();
  // The loop below indexes expected up to the size of info, so a wrong size must end the test
  // here.
  ASSERT_EQ(info.size(), 6u);
  const std::pair<std::string, std::string> expected[] = {
      {"name", "Trovela"},
      {"version", "2.0.0"},
      {"frozen", "false"},
      {"base_path", (root_ / "base").string()},
      {"cert_path", (root_ / "tmp" / "trovela_certs").string()},
      {"platform", TROVELA_TEST_PLATFORM_ID}};
  for (size_t i = 0; i < info.size(); ++i) EXPECT_EQ(info[i], expected[i]) << i;
}

TEST(ConfigConstants, FixedValues) {
  EXPECT_STREQ(config::APP_NAME, "Trovela");
  EXPECT_STREQ(config::APP_VERSION, "2.0.0");
  EXPECT_EQ(config::BROADCAST_PORT, 37020);
  EXPECT_EQ(config::LISTEN_PORT, 37021);
  EXPECT_EQ(config::CERT_PORT, 8443);
  EXPECT_EQ(config::APP_PORT, 443);
  EXPECT_DOUBLE_EQ(config::SPLASH_DURATION, 2.0);
}

TEST(ConfigMode, DevelopmentBuildUsesTheSourceTree) {
  // This test binary lives in the build tree, not in <prefix>/bin.
  EXPECT_FALSE(config::is_frozen());
  EXPECT_EQ(config::get_base_path(), fs::path(TROVELA_SOURCE_DIR) / "src");
  EXPECT_TRUE(fs::exists(config::get_base_path() / "config.h"));
}

}  // namespace
