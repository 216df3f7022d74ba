// What the configuration asks of the platform when it places the certificate directory; one
// file per platform (config_posix.cpp, config_windows.cpp).
#pragma once
#include <filesystem>

namespace trovela::config {

// The certificate directory in temp_dir (see cert_path_in in config.h).
std::filesystem::path cert_dir_in(const std::filesystem::path& temp_dir);

}  // namespace trovela::config
