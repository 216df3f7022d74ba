// The named server's file on POSIX: only its user may read it, in a directory only that user
// may enter.
#include <gtest/gtest.h>

#include <filesystem>

#include "remembered_server.h"
#include "support/temp_dir.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

TEST(RememberedServerPosix, FileAndDirectoryAreTheUsersAlone) {
  test::TempDir dir;
  const fs::path file = dir.path() / "data" / "trovela" / "server";
  ASSERT_TRUE(remember_server(file, NamedServer{"10.20.0.5", 8443}).ok());
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A directory others may write into is not private: the file is neither written nor read.
TEST(RememberedServerPosix, RefusesADirectoryOthersMayChange) {
  test::TempDir dir;
  const fs::path trovela_dir = dir.path() / "trovela";
  fs::create_directories(trovela_dir);
  fs::permissions(trovela_dir, fs::perms::all);
  const fs::path file = trovela_dir / "server";
  EXPECT_FALSE(remember_server(file, NamedServer{"10.20.0.5", 8443}).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(read_remembered_server(file).ok());
}

}  // namespace
}  // namespace trovela
