// The Windows installer: certutil adds the CA to the current user's "Root" store.
#include <exception>

#include "certificate.h"
#include "certificate_install.h"

namespace trovela {
std::pair<bool, std::string> CertificateManager::_install_windows(const std::string& path) {
  try {
    const ProcessResult result = services.run_process(
        "certutil", {"-user", "-addstore", "Root", path}, install::installer_options());
    if (!result.started || result.timed_out) return {false, "certutil not found"};
    return install::tool_outcome(result);
  } catch (...) {
    return {false, "certutil not found"};
  }
}

}  // namespace trovela
