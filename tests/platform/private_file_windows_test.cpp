// What the Windows private-file store takes for "only the current user can change it": the
// directory's access list, since mode bits do not exist there.
#include <windows.h>
// (needs <windows.h> first)
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dirs.h"
#include "platform/private_file.h"
#include "platform/text_windows.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::wstring user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring text;
  LPWSTR sid = nullptr;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// A directory made with the given access list (SDDL), owned by the current user.
bool make_dir_with(const fs::path& dir, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  bool made = CreateDirectoryW(dir.c_str(), &attributes) != 0;
  // Set once more on the existing directory: a file system that keeps no access lists (Wine on
  // a Unix file system) then turns it into its own permission bits.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (made && GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present) {
    std::wstring name = dir.wstring();
    made = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  }
  LocalFree(descriptor);
  return made;
}

TEST(PrivateFileWindows, AccessListDecidesWhoMayChangeTheDirectory) {
  const fs::path root =
      fs::temp_directory_path() / ("trovela_private_acl_" + std::to_string(GetCurrentProcessId()));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root);
  const std::wstring me = user_sid();
  ASSERT_FALSE(me.empty());
  // Wine keeps an access list as Unix permission bits, so only entries for the user and everyone
  // survive there; the cases are ones that read the same on Windows and under Wine.
  struct Case {
    const char* label;
    std::wstring sddl;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the user and the system account", L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;SY)", true},
      {"the administrators too", L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;BA)", true},
      {"everyone may read", L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;FR;;;WD)", true},
      {"everyone may add files", L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;0x2;;;WD)", false},
      {"inherited by children only", L"D:P(A;OICI;FA;;;" + me + L")(A;OICIIO;FA;;;WD)", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = root / std::to_string(index++);
    ASSERT_TRUE(make_dir_with(dir, c.sddl)) << win::error_text(GetLastError());
    const Result<void> stored = store_private_file(dir, "keys", "pins\n");
    EXPECT_EQ(stored.ok(), c.accepted) << (stored ? "" : stored.error());
    const Result<std::optional<std::string>> read = read_private_file(dir, "keys");
    EXPECT_EQ(read.ok(), c.accepted);
    if (!c.accepted && !stored.ok() && !read.ok()) {
      EXPECT_THAT(stored.error(), HasSubstr("writable by other users"));
      EXPECT_THAT(read.error(), HasSubstr("writable by other users"));
      EXPECT_FALSE(fs::exists(dir / "keys"));
    }
  }
  // The directory create_private_dir makes is one the store accepts.
  ASSERT_EQ(create_private_dir(root / "made"), "");
  EXPECT_TRUE(store_private_file(root / "made", "keys", "x").ok());
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace trovela
