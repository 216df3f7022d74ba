// The macOS installer: security marks the CA trusted for the login keychain.
#include <exception>
#include <filesystem>

#include "certificate.h"
#include "certificate_install.h"
#include "platform/dirs.h"
#include "platform/failure.h"

namespace trovela {
namespace fs = std::filesystem;

std::pair<bool, std::string> CertificateManager::_install_macos(const std::string& path) {
  try {
    const fs::path keychains = home_dir() / "Library" / "Keychains";
    fs::path keychain = keychains / "login.keychain-db";
    std::error_code ignored;
    if (!fs::exists(keychain, ignored)) keychain = keychains / "login.keychain";
    const ProcessResult result = services.run_process(
        "security", {"add-trusted-cert", "-r", "trustRoot", "-k", keychain.string(), path},
        install::installer_options());
    if (!result.started) {
      return {false, result.error.empty() ? "security could not be started" : result.error};
    }
    if (result.timed_out) return {false, install::timed_out_text("security")};
    return install::tool_outcome(result);
  } catch (...) {
    return {false, failure_text(std::current_exception())};
  }
}

}  // namespace trovela
