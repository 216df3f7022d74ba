// The command line's "--server [HOST[:CERT_PORT]]": names the server for a till whose network
// discovery cannot cross (another subnet or VLAN, Wi-Fi client isolation), prints it, and the
// named server's part of "--forget-server".
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trovela {

// Nothing unless args begin with "--server"; else the exit status of what it did: with a
// value it checks and remembers the server in `file` (0; 2 for a value it refuses, 1 when the
// file cannot be written), without one it prints the remembered server (0).
std::optional<int> run_server_option(const std::vector<std::string>& args,
                                     const std::filesystem::path& file);
// Removes `file` and says so, or that there was none: 0; 1 with the reason when it cannot.
int forget_named_server(const std::filesystem::path& file);
// The option's lines of "trovela --help".
std::string server_option_usage();

}  // namespace trovela
