// The Windows installer: certutil adds the CA to the current user's "Root" store. Windows asks
// the user to confirm every CA added there, in a window of certutil's own; the launcher's
// topmost window makes way for it while certutil runs.
#include <exception>
#include <optional>

#include "certificate.h"
#include "certificate_install.h"
#include "platform/failure.h"
#include "platform/log.h"
#include "platform/tool_text.h"

namespace trovela {
namespace {

// certutil ends with the HRESULT of its failure; HRESULT_FROM_WIN32(ERROR_CANCELLED) is the
// user's "No" at the store's confirmation.
constexpr unsigned kRefusedByUser = 0x800704C7u;

constexpr const char* kStoreNotUpdated =
    "[Cert] Root store not updated (the launcher's window trusts the server by its stored CA): ";

bool refused_by_user(int exit_code) { return static_cast<unsigned>(exit_code) == kRefusedByUser; }

}  // namespace

std::pair<bool, std::string> CertificateManager::_install_windows(const std::string& path) {
  try {
    std::optional<WindowsSetAside> set_aside;
    ProcessOptions options = install::installer_options();
    options.on_started = [&](unsigned long process_id) {
      if (services.set_windows_aside) set_aside = services.set_windows_aside(process_id);
    };
    const ProcessResult result =
        services.run_process("certutil", {"-user", "-addstore", "Root", path}, options);
    if (set_aside && services.take_windows_back) services.take_windows_back(*set_aside);

    if (!result.started) {
      log_line("[Cert] ❌ certutil could not be started" +
               (result.error.empty() ? std::string() : ": " + result.error));
      return {false, "certutil not found"};
    }
    if (result.timed_out) {
      const std::string why = install::timed_out_text("certutil");
      log_line("[Cert] ❌ " + why + " (the Root store's confirmation was not answered)");
      return {false, why};
    }
    if (refused_by_user(result.exit_code)) {
      // The window's own trust in the stored CA carries the road on, as on Linux.
      log_line(std::string(kStoreNotUpdated) + "the user refused the CA at the store's prompt");
      return {true, "Installed"};
    }
    ProcessResult decoded = result;
    decoded.err = tool_output_text(result.err);
    return install::tool_outcome(decoded);
  } catch (...) {
    log_line("[Cert] ❌ certutil failed: " + failure_text(std::current_exception()));
    return {false, "certutil not found"};
  }
}

}  // namespace trovela
