// Every fixed setting of the launcher: name, version, ports, time-outs, the splash duration,
// and the paths of the resource tree and of the certificate directory.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"

namespace trovela::config {

inline constexpr const char* APP_NAME = "Trovela";
inline constexpr const char* APP_VERSION = "2.0.0";
inline constexpr int BROADCAST_PORT = 37020;
inline constexpr int LISTEN_PORT = 37021;
inline constexpr int CERT_PORT = 8443;
inline constexpr int APP_PORT = 443;
inline constexpr int DISCOVERY_TIMEOUT = build::kDiscoveryTimeout;  // seconds
inline constexpr int MONITOR_INTERVAL = build::kMonitorInterval;    // seconds
inline constexpr double SPLASH_DURATION = 2.0;                      // seconds

// Set once by initialize() on the main thread, before any other thread exists; read-only after.
extern std::filesystem::path BASE_PATH;
extern std::filesystem::path UI_PATH;
extern std::filesystem::path ASSETS_PATH;
extern std::filesystem::path LOGO_PATH;
extern std::filesystem::path CERT_PATH;

// Packaged mode: the program runs as the installed distributable, i.e. its executable lies in
// <prefix>/bin and the resource tree in <prefix>/share/trovela (see README). Development mode:
// it runs from the build tree, with the resource root in the source tree (src/, ui/ beside the
// source units). Fixed for the life of the process.
bool is_frozen();
std::filesystem::path get_base_path();
// Packaged mode: the CA bundle the package carries for outgoing TLS; empty in development mode.
std::filesystem::path packaged_ca_bundle();

// The certificate directory in temp_dir: "trovela_certs" in the user's own temporary directory;
// "trovela_certs-<uid>" in one that other users may write too (/tmp when neither TMPDIR nor
// XDG_RUNTIME_DIR is set, or one that cannot be examined), so that each account on a shared
// machine has its own and never meets another user's directory.
std::filesystem::path cert_path_in(const std::filesystem::path& temp_dir);

// The logo as "data:image/png;base64,..." or empty text when there is no usable logo.
std::string get_logo_base64();

// name, version, frozen, base_path, cert_path, platform, in this order.
std::vector<std::pair<std::string, std::string>> get_app_info();

// Runs once per process (later calls do nothing): sets the paths and creates the directories.
void initialize();
// The same steps again with other roots; for tests only.
void initialize_with(const std::filesystem::path& base_path, const std::filesystem::path& temp_dir,
                     bool frozen);

}  // namespace trovela::config
