// The launcher's configuration: resource and temporary paths, packaged or development mode, the
// logo, and the one-time set-up of the directories.
#include "config.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "config_platform.h"
#include "platform/base64.h"
#include "platform/dirs.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/result.h"

namespace trovela::config {

std::filesystem::path BASE_PATH;
std::filesystem::path UI_PATH;
std::filesystem::path ASSETS_PATH;
std::filesystem::path LOGO_PATH;
std::filesystem::path CERT_PATH;

namespace {
namespace fs = std::filesystem;

// Set by initialize_with(); tests use it to stand in either mode.
int g_frozen_override = -1;

// <prefix>/share/trovela when the executable lies in <prefix>/bin, else empty.
fs::path packaged_resource_dir() {
  const fs::path exe = executable_path();
  if (exe.empty() || exe.parent_path().filename() != "bin") return {};
  // An executable at /usr/bin/x gives /usr/share/trovela.
  return exe.parent_path().parent_path() / "share" / "trovela";
}

// Lying in a directory named bin is not enough: the ui directory must exist too, so a build tree
// with its own bin still counts as development. The error_code overload turns a failed lookup into
// false instead of an exception.
bool detect_frozen() {
  const fs::path resources = packaged_resource_dir();
  std::error_code error;
  return !resources.empty() && fs::is_directory(resources / "ui", error);
}

void warn(const char* what, const std::string& error) {
  log_line(std::string("[Config] Warning: Could not create ") + what + ": " + error);
}

// The certificate directory is created readable and writable by its owner only, so that no
// other local user can place files in it. An existing directory is left as it is; the
// certificate store checks its owner and mode before it writes there.
void create_cert_dir(const fs::path& dir) {
  std::error_code error;
  if (fs::is_directory(dir, error)) return;
  // Missing parents get ordinary permissions; only the last directory goes through
  // create_private_dir, whose empty result means success.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), error);
  if (error) return warn("cert path", error.message());
  if (const std::string failure = create_private_dir(dir); !failure.empty()) {
    warn("cert path", failure);
  }
}

void create_assets_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) warn("assets path", error.message());
}

void set_paths(const fs::path& base_path, const fs::path& temp_dir) {
  BASE_PATH = base_path;
  UI_PATH = BASE_PATH / "ui";
  ASSETS_PATH = UI_PATH / "assets";
  LOGO_PATH = ASSETS_PATH / "logo.png";
  CERT_PATH = cert_path_in(temp_dir);
}

void create_directories_for_mode(bool frozen) {
  create_cert_dir(CERT_PATH);
  // Packaged mode creates nothing in the resource tree.
  if (!frozen) create_assets_dir(ASSETS_PATH);
}
}  // namespace

fs::path cert_path_in(const fs::path& temp_dir) { return cert_dir_in(temp_dir); }

bool is_frozen() {
  // The override comes before the cached result, so it works even after detection has run.
  if (g_frozen_override >= 0) return g_frozen_override == 1;
  static const bool frozen = detect_frozen();
  return frozen;
}

fs::path get_base_path() {
  if (is_frozen()) return packaged_resource_dir();
  return build::kSourceRoot;
}

fs::path packaged_ca_bundle() {
  if (!is_frozen()) return {};
  return packaged_resource_dir() / "certs" / "cacert.pem";
}

namespace {
Result<std::string> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("cannot read " + path.string());
  return bytes;
}
}  // namespace

std::string get_logo_base64() {
  try {
    std::error_code error;
    const bool present = fs::exists(LOGO_PATH, error);
    if (error) {
      log_line("[Config] Logo error: cannot examine " + LOGO_PATH.string() + ": " +
               error.message());
      return {};
    }
    if (!present) return {};
    const Result<std::string> bytes = read_file(LOGO_PATH);
    if (!bytes) {
      log_line("[Config] Logo error: " + bytes.error());
      return {};
    }
    return "data:image/png;base64," + base64_encode(*bytes);
  } catch (const std::exception& error) {  // out of memory and the like
    log_line(std::string("[Config] Logo error: ") + error.what());
    return {};
  }
}

std::vector<std::pair<std::string, std::string>> get_app_info() {
  return {{"name", APP_NAME},
          {"version", APP_VERSION},
          {"frozen", is_frozen() ? "true" : "false"},
          {"base_path", BASE_PATH.string()},
          {"cert_path", CERT_PATH.string()},
          {"platform", platform_id()}};
}

void initialize() {
  static std::once_flag once;
  // Concurrent callers wait here until the paths are set. If the lambda throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] {
    set_paths(get_base_path(), user_temp_dir());
    create_directories_for_mode(is_frozen());
  });
}

void initialize_with(const fs::path& base_path, const fs::path& temp_dir, bool frozen) {
  // This reaches later is_frozen() callers; get_base_path() still ignores base_path.
  g_frozen_override = frozen ? 1 : 0;
  set_paths(base_path, temp_dir);
  create_directories_for_mode(frozen);
}

}  // namespace trovela::config
