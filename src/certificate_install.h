// What the trust-store installers of the certificate unit share: how their tools are run and
// how a tool's end becomes an installation result. Each platform's installer has its own
// file (certificate_install_{windows,macos,linux}.cpp); install() picks one by the system's name.
#pragma once
#include <chrono>
#include <string>
#include <utility>

#include "platform/process.h"

namespace trovela::install {

// Trust-store tools may ask the user or the keychain agent; long, but never forever.
inline constexpr std::chrono::seconds kInstallerTimeout{120};

// Both outputs captured, no window, bounded.
ProcessOptions installer_options();
// "{program} did not finish within 120 s"
std::string timed_out_text(const std::string& program);
// Exit code 0: installed; otherwise the tool's error output, or "Failed" when it wrote none.
std::pair<bool, std::string> tool_outcome(const ProcessResult& result);

}  // namespace trovela::install
