// What the certificate tests start from: everything a test touches under one temporary root,
// the fake system tool on PATH under a tool's name, and a certificate as the download leaves it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificate.h"
#include "config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace trovela::test {

inline constexpr std::string_view kCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFa\n"
    "-----END CERTIFICATE-----\n";

// Everything a test touches lives under one temporary root: HOME, TMPDIR (and so CERT_PATH),
// XDG_DATA_HOME (and so the remembered CA keys), the fake tools' directory at the front of an
// otherwise empty PATH, and their control files.
class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    tools_ = root_ / "tools";
    data_ = root_ / "data";
    for (const auto& dir : {home_, bin_, tools_, root_ / "tmp"})
      std::filesystem::create_directories(dir);
    env_.set("HOME", home_);
    env_.set("TMPDIR", root_ / "tmp");
    env_.set("XDG_DATA_HOME", data_);
    env_.set("PATH", bin_);
    env_.set("TROVELA_FAKE_TOOL_DIR", tools_);
    // The system directories looked in after PATH: never this machine's own /usr/sbin, whose
    // update-ca-certificates would rebuild the host's CA bundle when the tests run as root.
    sbin_ = root_ / "sbin";
    std::filesystem::create_directories(sbin_);
    services_.system_tool_dirs = {sbin_};
    config::initialize_with(root_ / "base", root_ / "tmp", false);
    cert_dir_ = config::CERT_PATH;
    ASSERT_TRUE(std::filesystem::is_directory(cert_dir_));
  }

  void TearDown() override { env_.restore(); }

  // Puts the fake tool on PATH under the given name, told to write err and exit with code.
  void add_tool(const std::string& name, int exit_code = 0, const std::string& err = "") {
    add_tool_in(bin_, name, exit_code, err);
  }
  void add_tool_in(const std::filesystem::path& dir, const std::string& name, int exit_code = 0,
                   const std::string& err = "") {
    std::filesystem::create_symlink(TROVELA_FAKE_TOOL, dir / name);
    write_file(tools_ / (name + ".exit"), std::to_string(exit_code));
    if (!err.empty()) write_file(tools_ / (name + ".stderr"), err);
  }
  // The arguments of the tool's last start, or nothing when it never started.
  std::optional<std::vector<std::string>> tool_args(const std::string& name) const {
    if (!std::filesystem::exists(tools_ / (name + ".argv"))) return std::nullopt;
    return split_lines(read_file(tools_ / (name + ".argv")));
  }

  // A stored certificate, as the download would leave it.
  std::string stored(const std::string& content = std::string(kCertificatePem)) {
    CertificateManager manager(services_);
    return manager._save("192.168.1.20", content);
  }

  test::TempDir temp_{"trovela_cert_test."};
  const std::filesystem::path root_ = temp_.path();
  std::filesystem::path home_, bin_, sbin_, tools_, data_, cert_dir_;
  test::ScopedEnv env_;
  // The real services, with the fixture's own system tool directory.
  CertificateServices services_ = CertificateServices::real();
};

}  // namespace trovela::test
