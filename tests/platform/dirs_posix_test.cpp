// Private directories on POSIX: one that exists is used only when it is the user's alone, and a
// name of ours in a shared temporary directory that another account made first gives way to
// one under the user's cache folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/dirs.h"
#include "platform/shared_temp_posix.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateDir, AnExistingOneIsUsedOnlyWhenItIsOursAlone) {
  const test::TempDir temp("trovela-dirs-");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string fault;  // a part of the reason; empty: usable
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"made now", [](const fs::path&) {}, ""},
      {"ours, readable by others: closed", [](const fs::path& dir) { fs::create_directory(dir); },
       ""},
      {"ours, but others may write it",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       },
       "may be written by other users"},
      {"a link to a directory of ours",
       [&](const fs::path& dir) {
         fs::create_directory(temp.path() / "target");
         fs::create_directory_symlink(temp.path() / "target", dir);
       },
       "is not a directory"},
      {"a file", [](const fs::path& dir) { std::ofstream(dir.string()) << "x"; },
       "is not a directory"},
      {"another account's",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0700);
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
       },
       "belongs to another user", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "[skipped] " << c.name << ": needs root to make another account's folder\n";
      continue;
    }
    const fs::path dir = temp.path() / ("case" + std::to_string(++n));
    c.arrange(dir);
    const std::string why = create_private_dir(dir);
    if (c.fault.empty()) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(mode_of(dir), 0700U);
    } else {
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
  }
}

// /tmp with neither TMPDIR nor XDG_RUNTIME_DIR: any account may make our name first. Then the
// name under the cache folder is ours, and the taken one is left as it is.
TEST(SharedTemp, ANameTakenFirstGivesWayToTheCacheFolder) {
  const test::TempDir temp("trovela-shared-");
  const fs::path shared = temp.path() / "tmp";
  const fs::path cache = temp.path() / "cache";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", cache.string());

  // Free: made now, 0700.
  const Result<fs::path> free = own_dir_in_shared_temp(shared, "trovela-free");
  ASSERT_TRUE(free) << free.error();
  EXPECT_EQ(*free, shared / "trovela-free");
  EXPECT_EQ(mode_of(*free), 0700U);

  // Taken: by another account where we can make one (root), else left loose.
  const fs::path taken = shared / "trovela-taken";
  fs::create_directory(taken);
  ::chmod(taken.c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(taken.c_str(), kNobody, kNobody), 0);
  }
  testing::internal::CaptureStdout();
  const Result<fs::path> fallback = own_dir_in_shared_temp(shared, "trovela-taken");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, cache / "trovela" / "trovela-taken");
  EXPECT_EQ(mode_of(*fallback), 0700U);
  EXPECT_EQ(mode_of(cache / "trovela"), 0700U);
  EXPECT_NE(printed.find("using " + fallback->string() + " instead"), std::string::npos) << printed;
  EXPECT_EQ(mode_of(taken), 0777U);

  // Neither usable: the failure names both.
  env.set("XDG_CACHE_HOME", (temp.path() / "file").string());
  std::ofstream((temp.path() / "file").string()) << "x";
  const Result<fs::path> neither = own_dir_in_shared_temp(shared, "trovela-taken");
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().find(taken.string()), std::string::npos) << neither.error();
}

}  // namespace
}  // namespace trovela
