// The installer of the other systems: a copy under ~/.local/share/ca-certificates for the user's
// other programs, and update-ca-certificates for the system bundle where it may. Neither stops
// the road: the launcher's window trusts the server through the stored CA file.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "certificate.h"
#include "certificate_install.h"
#include "platform/dirs.h"
#include "platform/failure.h"
#include "platform/log.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

constexpr const char* kUpdateTool = "update-ca-certificates";

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  constexpr fs::perms kExecutable =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return !error && fs::is_regular_file(status) &&
         (status.permissions() & kExecutable) != fs::perms::none;
}

// The first executable `name` in a directory of PATH, then of `more`. Empty PATH entries
// (the current directory) are never searched: what runs as the trust-store tool must not
// depend on where the launcher was started.
std::optional<fs::path> find_program(const std::string& name, const std::vector<fs::path>& more) {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(':'), rest.size());
      if (end > 0 && rest[0] == '/') dirs.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  dirs.insert(dirs.end(), more.begin(), more.end());
  for (const fs::path& dir : dirs) {
    if (is_executable_file(dir / name)) return dir / name;
  }
  return std::nullopt;
}

std::string where_looked(const std::vector<fs::path>& more) {
  std::string text = "on PATH";
  for (std::size_t i = 0; i < more.size(); ++i) {
    text += (i + 1 == more.size() ? " or in " : ", in ") + more[i].string();
  }
  return text;
}

// Runs update-ca-certificates so that programs reading the system bundle may trust the CA
// too. As a normal user it cannot write that bundle and fails; that is no failure of the
// installation. Returns the one line that says what became of the system store.
std::string update_system_store(const CertificateServices& services) {
  constexpr const char* kNotUpdated =
      "[Cert] System trust store not updated (the launcher's window trusts the server on its "
      "own): ";
  const std::vector<fs::path>& more = services.system_tool_dirs;
  const std::optional<fs::path> tool = find_program(kUpdateTool, more);
  if (!tool) {
    return kNotUpdated + std::string(kUpdateTool) + " not found " + where_looked(more);
  }
  const ProcessResult result =
      services.run_process(tool->string(), {}, install::installer_options());
  if (!result.started) {
    return kNotUpdated + tool->string() + " could not be started" +
           (result.error.empty() ? "" : ": " + result.error);
  }
  if (result.timed_out) return kNotUpdated + install::timed_out_text(tool->string());
  if (result.exit_code != 0) {
    return kNotUpdated + tool->string() + " failed with status " + std::to_string(result.exit_code);
  }
  return "[Cert] ✅ System trust store updated by " + tool->string();
}

}  // namespace

std::pair<bool, std::string> CertificateManager::_install_linux(const std::string& path) {
  // The window trusts the server through the stored CA file itself; the user's copy and the
  // system store serve other programs. A home that cannot be written (read-only, an overlay, a
  // full disk) costs one line, like a system store that is not updated.
  const fs::path source(path);
  if (std::error_code ignored; !fs::is_regular_file(source, ignored)) {
    return {false, "the stored certificate " + path + " is gone"};
  }
  try {
    const fs::path dir = home_dir() / ".local" / "share" / "ca-certificates";
    fs::create_directories(dir);
    fs::copy_file(source, dir / source.filename(), fs::copy_options::overwrite_existing);
  } catch (...) {
    log_line(
        "[Cert] User certificate folder not updated (the launcher's window trusts the server on "
        "its own): " +
        failure_text(std::current_exception()));
  }
  std::string line;
  try {
    line = update_system_store(services);
  } catch (...) {
    line = "[Cert] System trust store not updated: " + failure_text(std::current_exception());
  }
  log_line(line);
  return {true, "Installed"};
}

}  // namespace trovela
