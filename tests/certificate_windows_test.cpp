// The certificate unit on Windows: certutil found by the process runner's own PATH lookup (a
// fake certutil.exe; Wine's own certutil is a stub), the certificate store in a private folder
// under %TEMP%, profile folders whose names the ANSI code page cannot spell, and the window
// making way for the Root store's confirmation while certutil runs.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certificate.h"
#include "config.h"
#include "platform/path_text.h"
#include "platform/private_file_names.h"
#include "platform/process.h"
#include "support/test_files.h"
#include "support/windows_env.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::string_view kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFa\n"
    "-----END CERTIFICATE-----\n";

// A real self-signed CA certificate (P-256, CA:TRUE, keyCertSign), made once for this test; its
// key was never kept.
constexpr std::string_view kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBojCCAUigAwIBAgIUU1Ki78f+adV/jERFzUwFwAPGsY4wCgYIKoZIzj0EAwIw\n"
    "HzEdMBsGA1UEAwwUVHJvdmVsYSBQYXRoIFRlc3QgQ0EwIBcNMjcwMTAyMjEyMzU2\n"
    "WhgPMjEyNjEyMDkyMTIzNTZaMB8xHTAbBgNVBAMMFFRyb3ZlbGEgUGF0aCBUZXN0\n"
    "IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeqh1coMGs9XJe6GW92gwbyoZ\n"
    "LDOrnj2mDylfpDD3tsU6vi4t8GNd5LfyKEDBW4qBjQEKVYagaigNh2jqBG3ZrqNg\n"
    "MF4wHQYDVR0OBBYEFMNPCjBWv4duq9GPVNPW14frOAnHMB8GA1UdIwQYMBaAFMNP\n"
    "CjBWv4duq9GPVNPW14frOAnHMA8GA1UdEwEB/wQFMAMBAf8wCwYDVR0PBAQDAgEG\n"
    "MAoGCCqGSM49BAMCA0gAMEUCIQD8zUzlURMEnzCmeWglaZYhpdyGNOhfQzjI6qXI\n"
    "tZrkwgIgOIWy3L/IYKDbjkAmY4rap1zQ1hdzIDLeXTTH+SS39JM=\n"
    "-----END CERTIFICATE-----\n";

const std::pair<bool, std::string> kInstalled{true, "Installed"};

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

// The whole chain a till walks (save, verify, key check, install, remember) with the store under
// a profile folder whose name is plain, in Latin-1 letters and in letters no ANSI code page of
// a Western system has.
TEST_F(CertificateWindowsTest, StoreAndInstallWorkWhateverTheProfileFolderIsCalled) {
  for (const char* folder : {"Kasse1", "Jürgen", "Касса"}) {
    SCOPED_TRACE(folder);
    const fs::path profile = root_ / path_from_utf8(folder);
    fs::create_directories(profile);
    config::CERT_PATH = profile / "trovela_certs";
    CertificateManager manager;
    manager.trust = CaTrust::first_use(profile / "trovela" / "known_cas");

    const std::string path = manager._save("192.168.77.20", kCaPem);
    EXPECT_EQ(path_from_utf8(path), config::CERT_PATH / "ca_192_168_77_20.crt");
    EXPECT_EQ(read_file(path_from_utf8(path)), kCaPem);
    ASSERT_TRUE(manager.verify(path)) << "Invalid certificate";
    const TrustCheck trusted = manager.check_trust(path);
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(manager.install(path), kInstalled);
    ASSERT_TRUE(manager.trust.remember(*trusted));
    EXPECT_FALSE(read_file(profile / "trovela" / "known_cas").empty());
    // The next start reads the remembered key back from under the same folder.
    CertificateManager next;
    next.trust = CaTrust::first_use(profile / "trovela" / "known_cas");
    EXPECT_TRUE(next.check_trust(path)) << "the remembered key was not read back";
  }
}

// certutil as the Root store's confirmation makes it run: answered after a while, refused by
// the user, or never answered (the bound shortened here through the runner's options). The
// window steps aside for certutil's own process before certutil runs, and comes back after it
// ended, whatever the answer.
TEST_F(CertificateWindowsTest, TheWindowMakesWayForTheStoresPromptWhileCertutilRuns) {
  struct Case {
    std::string label;
    std::string exit_code;
    std::string seconds;
    std::chrono::milliseconds bound;
    std::pair<bool, std::string> expected;
  };
  using namespace std::chrono_literals;
  const std::vector<Case> cases = {
      {"confirmed after a while", "0", "1", 0ms, kInstalled},
      // HRESULT_FROM_WIN32(ERROR_CANCELLED): the store is not updated, and the road goes on,
      // since the window trusts the server by the stored CA.
      {"refused by the user", "-2147023673", "0", 0ms, kInstalled},
      {"never answered", "0", "60", 1500ms, {false, "certutil did not finish within 120 s"}},
  };
  CertificateManager manager;
  const std::string path = manager._save("192.168.1.20", kPem);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(tools_ / "certutil.exe.exit", c.exit_code);
    write_file(tools_ / "certutil.exe.sleep", c.seconds);
    fs::remove(tools_ / "certutil.exe.argv");

    struct Seen {
      int set_aside = 0, taken_back = 0;
      bool tool_had_run_when_set_aside = true;
      std::string image;
      HANDLE tool = nullptr;
      bool tool_ended_when_taken_back = false;
      bool got_the_windows_back = false;
    } seen;
    CertificateServices services = CertificateServices::real();
    services.run_process = [&](const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
      ProcessOptions shortened = options;
      if (c.bound.count() > 0) shortened.timeout = c.bound;
      return run_process(program, args, shortened);
    };
    services.set_windows_aside = [&](unsigned long process_id) {
      ++seen.set_aside;
      seen.tool_had_run_when_set_aside = fs::exists(tools_ / "certutil.exe.argv");
      seen.tool = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
      wchar_t image[MAX_PATH] = {};
      DWORD size = MAX_PATH;
      if (seen.tool != nullptr && QueryFullProcessImageNameW(seen.tool, 0, image, &size)) {
        seen.image = win::narrow(std::wstring_view(image, size));
      }
      return WindowsSetAside{{0x1234}};
    };
    services.take_windows_back = [&](const WindowsSetAside& set_aside) {
      ++seen.taken_back;
      seen.got_the_windows_back = set_aside.topmost == std::vector<std::uintptr_t>{0x1234};
      seen.tool_ended_when_taken_back =
          seen.tool != nullptr && WaitForSingleObject(seen.tool, 0) == WAIT_OBJECT_0;
    };
    manager.services = services;

    EXPECT_EQ(manager.install(path), c.expected);
    EXPECT_EQ(seen.set_aside, 1);
    EXPECT_EQ(seen.taken_back, 1);
    EXPECT_FALSE(seen.tool_had_run_when_set_aside) << "set aside after certutil had started";
    EXPECT_EQ(fs::path(seen.image).filename(), "certutil.exe") << seen.image;
    EXPECT_TRUE(seen.tool_ended_when_taken_back);
    EXPECT_TRUE(seen.got_the_windows_back);
    if (seen.tool != nullptr) CloseHandle(seen.tool);
  }

  // No certutil at all: nothing to make way for.
  fs::remove(bin_ / "certutil.exe");
  int set_aside = 0;
  manager.services.set_windows_aside = [&](unsigned long) {
    ++set_aside;
    return WindowsSetAside{};
  };
  EXPECT_EQ(manager.install(path), (std::pair<bool, std::string>{false, "certutil not found"}));
  EXPECT_EQ(set_aside, 0);
}

}  // namespace
}  // namespace trovela
