// The Windows user folders: where they come from, and a private folder that only the current
// user (and the system) may enter.
#include <windows.h>
// (needs <windows.h> first)
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dirs.h"
#include "platform/text_windows.h"
#include "support/temp_dir.h"
#include "support/windows_env.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;

// GetTempPathW ends its answer with a separator.
bool same_folder(const fs::path& a, const fs::path& b) {
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

TEST(DirsWindows, TempFollowsTheUsersVariables) {
  const test::TempDir scratch{"trovela_dirs_"};
  const fs::path& dir = scratch.path();
  test::ScopedEnvironment env;
  env.set("TMP", dir.string());
  EXPECT_EQ(same_folder(user_temp_dir(), dir), true) << user_temp_dir();
  fs::create_directories(dir / "temp");
  env.set("TMP", std::nullopt);
  env.set("TEMP", (dir / "temp").string());
  EXPECT_EQ(same_folder(user_temp_dir(), dir / "temp"), true) << user_temp_dir();
}

TEST(DirsWindows, HomeDataAndExecutable) {
  test::ScopedEnvironment env;
  env.set("USERPROFILE", "C:\\users\\till");
  EXPECT_EQ(home_dir(), fs::path("C:\\users\\till"));
  // Local application data (not roaming), which the known-folder call reports.
  const fs::path data = user_data_dir();
  EXPECT_EQ(data.filename(), "trovela");
  EXPECT_TRUE(fs::is_directory(data.parent_path())) << data;
  EXPECT_EQ(executable_path().filename(), "dirs_windows_test.exe");
  EXPECT_TRUE(fs::exists(executable_path()));
}

TEST(DirsWindows, PrivateFolderNamesOnlyTheUserAndSystem) {
  const test::TempDir scratch{"trovela_dirs_"};
  const fs::path& parent = scratch.path();
  const fs::path dir = parent / "private";
  ASSERT_EQ(create_private_dir(dir), "");
  EXPECT_EQ(create_private_dir(dir), "");  // an existing folder is no failure
  EXPECT_NE(create_private_dir(parent / "missing" / "child"), "");
  const fs::path file = parent / "a_file";
  CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_NE(create_private_dir(file), "");  // a file of that name is no folder

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR sddl = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
  const std::string text = win::narrow(sddl);
  LocalFree(sddl);
  ACL_SIZE_INFORMATION size{};
  const bool sized = GetAclInformation(dacl, &size, sizeof size, AclSizeInformation);
  LocalFree(descriptor);  // dacl points into it
  // Two full-control entries, the user's and the system's, and (on Windows; Wine does not keep
  // the flag) protected: nothing inherited from the parent folder.
  ASSERT_TRUE(sized);
  EXPECT_EQ(size.AceCount, 2u) << text;
  EXPECT_NE(text.find("(A;OICI;FA;;;SY)"), std::string::npos) << text;
  EXPECT_NE(text.find("(A;OICI;FA;;;S-1-5-"), std::string::npos) << text;
  if (!test::running_under_wine()) {
    EXPECT_EQ(text.rfind("D:P", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace trovela
