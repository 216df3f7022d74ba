// The sandbox probe: bubblewrap with the namespaces WebKit asks for, and the advice that fits.
#include "shell/gtk/sandbox_probe.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace trovela::gtk {

SandboxServices SandboxServices::real() {
  SandboxServices services;
  services.environment = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  services.exists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  services.run = [](const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    return run_process(program, args, options);
  };
  return services;
}

std::vector<std::string> sandbox_probe_arguments() {
  // A web process gets its own user, process, IPC, host-name and network namespaces (the user
  // namespace is bubblewrap's own doing when it is not set-uid), a read-only view of the
  // system, its own /proc and /dev, and dies with its parent.
  return {"--die-with-parent",
          "--unshare-pid",
          "--unshare-ipc",
          "--unshare-uts",
          "--unshare-net",
          "--ro-bind",
          "/",
          "/",
          "--proc",
          "/proc",
          "--dev",
          "/dev",
          "--",
          "true"};
}

std::optional<std::string> find_sandbox_failure(const SandboxServices& services) {
  // WebKit's own switch: any value but "0" turns its sandbox off.
  if (const auto off = services.environment("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
      off && *off != "0") {
    return std::nullopt;
  }
  // Inside Flatpak WebKit asks the portal for its sandbox, not bubblewrap.
  if (services.exists("/.flatpak-info")) return std::nullopt;
  if (!services.exists(kWebKitBubblewrap)) {
    return std::string(kWebKitBubblewrap) + " is missing (the bubblewrap package)";
  }
  const ProcessResult result = services.run(kWebKitBubblewrap, sandbox_probe_arguments());
  if (!result.started) return std::string(kWebKitBubblewrap) + " cannot be run: " + result.error;
  if (result.timed_out) return std::string(kWebKitBubblewrap) + " did not finish within 10 s";
  if (result.exit_code == 0) return std::nullopt;
  std::string said = result.err;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (const auto last = said.rfind('\n'); last != std::string::npos) said = said.substr(last + 1);
  if (said.empty()) said = "it ended with status " + std::to_string(result.exit_code);
  return said;
}

std::string sandbox_failure_line(const std::string& failure) {
  return "[App] ❌ The web sandbox cannot start (" + failure +
         "): WebKit needs unprivileged user namespaces for bubblewrap. On Ubuntu load the "
         "launcher's AppArmor profile (sudo apparmor_parser -r /etc/apparmor.d/trovela); "
         "elsewhere allow user namespaces (sysctl kernel.unprivileged_userns_clone=1, "
         "user.max_user_namespaces) or run the launcher outside a container that forbids them";
}

}  // namespace trovela::gtk
