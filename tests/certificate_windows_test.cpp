// The certificate unit on Windows: certutil found by the process runner's own PATH lookup (a
// fake certutil.exe; Wine's own certutil is a stub), and the certificate store in a private
// folder under %TEMP%.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certificate.h"
#include "config.h"
#include "platform/private_file_names.h"
#include "platform/windows/windows_env.h"
#include "support/test_files.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::string_view kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFa\n"
    "-----END CERTIFICATE-----\n";

// A temporary root holding the fake tools' folder (alone on PATH), their control files and
// the certificate directory.
class CertificateWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("trovela_cert_windows_" + std::to_string(GetCurrentProcessId()));
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    for (const fs::path& dir : {bin_ = root_ / "bin", tools_ = root_ / "tools"}) {
      fs::create_directories(dir);
    }
    fs::copy_file(TROVELA_FAKE_TOOL, bin_ / "certutil.exe");
    env_.set("PATH", bin_.string());
    env_.set("TROVELA_FAKE_TOOL_DIR", tools_.string());
    saved_cert_path_ = config::CERT_PATH;
    config::CERT_PATH = root_ / "trovela_certs";
  }
  void TearDown() override {
    config::CERT_PATH = saved_cert_path_;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_, bin_, tools_, saved_cert_path_;
  test::ScopedEnvironment env_;
};

TEST_F(CertificateWindowsTest, CertutilAddsToTheUsersRootStore) {
  struct Case {
    std::string label;
    int exit_code;
    std::string err;
    std::pair<bool, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"success", 0, "", {true, "Installed"}},
      // (No line end: the fake tool's standard error is in text mode and would add a CR.)
      {"refused with a reason",
       5,
       "CertUtil: -addstore command FAILED",
       {false, "CertUtil: -addstore command FAILED"}},
      {"refused silently", 1, "", {false, "Failed"}},
  };
  CertificateManager manager;
  const std::string path = manager._save("192.168.1.20", kPem);
  EXPECT_EQ(fs::path(path), config::CERT_PATH / "ca_192_168_1_20.crt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(tools_ / "certutil.exe.exit", std::to_string(c.exit_code));
    if (c.err.empty()) {
      fs::remove(tools_ / "certutil.exe.stderr");
    } else {
      write_file(tools_ / "certutil.exe.stderr", c.err);
    }
    EXPECT_EQ(manager.install(path), c.expected);
    EXPECT_EQ(test::split_lines(read_file(tools_ / "certutil.exe.argv")),
              (std::vector<std::string>{"-user", "-addstore", "Root", path}));
  }

  // No certutil on PATH: the system's own (Wine's is a stub) is never taken in its place.
  fs::remove(bin_ / "certutil.exe");
  EXPECT_EQ(manager.install(path), (std::pair<bool, std::string>{false, "certutil not found"}));
}

TEST_F(CertificateWindowsTest, StoreIsPrivateAndLeftoversOfDeadWritersGo) {
  const std::string der = "\x30\x82" + std::string(100, 'x');
  CertificateManager manager;
  const std::string path = manager._save("10.0.0.1", der);
  EXPECT_EQ(read_file(path), CertificateManager::_to_pem(der));
  EXPECT_TRUE(manager.verify(path));

  // Temporary files of a writer that no longer runs go when the next manager starts; those of
  // this process and files of other names stay.
  const fs::path dir = config::CERT_PATH;
  const std::string dead = private_temp_name("ca_10_0_0_1.crt", 4294967290ull, 1);
  const std::string own = private_temp_name("ca_10_0_0_1.crt", GetCurrentProcessId(), 2);
  const std::string other = private_temp_name("notes.txt", 4294967290ull, 3);
  for (const std::string& name : {dead, own, other}) write_file(dir / name, "half");
  CertificateManager next;
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(dir / own));
  EXPECT_TRUE(fs::exists(dir / other));
  EXPECT_EQ(read_file(path), CertificateManager::_to_pem(der));
}

}  // namespace
}  // namespace trovela
