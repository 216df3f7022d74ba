// The certificate directory's owner and mode, and its per-user name in a temporary directory
// that other accounts write: POSIX owners, modes and the sticky bit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "support/config_fixture.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace trovela;

namespace {

using ConfigTest = test::ConfigFixture;

// Only the owner may place files where certificates are stored.
TEST_F(ConfigTest, CertificateDirectoryIsTheOwnersAlone) {
  EXPECT_EQ(initialize(root_ / "base", root_ / "tmp", false), "");
  EXPECT_EQ(config::CERT_PATH, root_ / "tmp" / "trovela_certs");
  struct stat info{};
  ASSERT_EQ(::stat(config::CERT_PATH.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// In a temporary directory that every user writes (/tmp when neither TMPDIR nor
// XDG_RUNTIME_DIR is set) each account has a certificate directory of its own, so that a
// second account on the till never meets the first one's.
TEST_F(ConfigTest, SharedTemporaryDirectoryGetsOneCertificateDirectoryPerUser) {
  const std::string own = "trovela_certs-" + std::to_string(::geteuid());
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  const fs::path group = root_ / "group";
  fs::create_directories(group);
  fs::permissions(group, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
  fs::permissions(root_ / "tmp", fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    fs::path temp;
    fs::path expected;
  };
  for (const Case& c :
       {Case{root_ / "tmp", root_ / "tmp" / "trovela_certs"}, Case{shared, shared / own},
        Case{group, group / own}, Case{root_ / "missing", root_ / "missing" / own},
        Case{"/tmp", fs::path("/tmp") / own}}) {
    SCOPED_TRACE(c.temp);
    EXPECT_EQ(config::cert_path_in(c.temp), c.expected);
  }

  // Another account's directory of the plain name is there already: it is left alone.
  fs::create_directories(shared / "trovela_certs");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((shared / "trovela_certs").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(initialize(root_ / "base", shared, false), "");
  EXPECT_EQ(config::CERT_PATH, shared / own);
  struct stat info{};
  ASSERT_EQ(::stat(config::CERT_PATH.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Another account made this user's name in the shared temporary directory first (to read the
// certificates saved there, or to make every save fail): the certificate folder goes under the
// user's cache folder instead, made private, and saving works.
TEST_F(ConfigTest, ACertificateNameTakenFirstInASharedTemporaryGoesToTheCacheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's folder";
  const std::string own = "trovela_certs-" + std::to_string(::geteuid());
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared / own);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  ASSERT_EQ(::chown((shared / own).c_str(), 65534, 65534), 0);
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", (root_ / "cache").string());
  EXPECT_EQ(initialize(root_ / "base", shared, false),
            "[App] " + (shared / own).string() + " belongs to another user: using " +
                (root_ / "cache" / "trovela" / own).string() + " instead\n");
  EXPECT_EQ(config::CERT_PATH, root_ / "cache" / "trovela" / own);
  struct stat info{};
  ASSERT_EQ(::stat(config::CERT_PATH.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
