// Whether WebKit's sandbox can start on this machine, asked before the first page: WebKit runs
// every web process inside bubblewrap, and where bubblewrap cannot make its namespaces (a
// kernel or a policy without unprivileged user namespaces, a container, a broken install) the
// first page ends the whole program. The probe runs bubblewrap the way WebKit will.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace trovela::gtk {

// The bubblewrap WebKit runs (its build fixes the path; it does not search PATH).
inline constexpr const char* kWebKitBubblewrap = "/usr/bin/bwrap";

// The exit status after a sandbox that cannot start: the user unit does not start the launcher
// again for it (RestartPreventExitStatus), since nothing changes until a person acts.
inline constexpr int kSandboxUnavailableStatus = 78;

struct SandboxServices {
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::function<bool(const std::string& path)> exists;
  std::function<ProcessResult(const std::string& program, const std::vector<std::string>& args)>
      run;
  static SandboxServices real();
};

// The arguments of the probe: the namespaces and mounts of a web process, around `true`.
std::vector<std::string> sandbox_probe_arguments();

// Why the sandbox cannot start (bubblewrap's own words), or nothing when it can or when WebKit
// will not use it here (turned off through WebKit's variable, or inside Flatpak).
std::optional<std::string> find_sandbox_failure(const SandboxServices& services);

// The one log line: what failed and what a person can do.
std::string sandbox_failure_line(const std::string& failure);

}  // namespace trovela::gtk
