// Directories of the current user, as this platform names them.
#pragma once
#include <filesystem>
#include <string>

namespace trovela {

// The current user's own temporary directory where the platform has one.
// POSIX: $TMPDIR, else $XDG_RUNTIME_DIR, else /tmp. Windows: GetTempPathW (%TMP%, %TEMP%, ...).
std::filesystem::path user_temp_dir();
// The user's home directory ($HOME, else the password database; Windows: %USERPROFILE%, else
// the profile known folder).
std::filesystem::path home_dir();
// Where the user's persistent application data lives ($XDG_DATA_HOME, else ~/.local/share;
// Windows: the local application data known folder), joined with "trovela".
std::filesystem::path user_data_dir();
// Creates one directory (not its parents) that only the current user may read, write or enter
// (Windows: a protected access list naming the user and the system account).
// An existing directory is no failure. Returns an empty text on success, else the reason.
std::string create_private_dir(const std::filesystem::path& dir);
// Full path of the running executable, or empty when it cannot be told.
std::filesystem::path executable_path();

}  // namespace trovela
