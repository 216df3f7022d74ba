// The launcher's small private files (the CA certificate, the remembered CA keys): whole-file
// replacement and reading, in a directory that only the current user can change. Defined with
// the certificate store (certificate.cpp); the CA key pins (ca_pin.cpp) use it too.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trovela {

// Replaces dir/name with data in one step (temporary file, then rename; mode 0600), in a
// directory that only the current user can change: anything else (a symbolic link, a
// directory of another user or writable by others) is refused. Throws on every failure and
// leaves the earlier file as it was.
void store_private_file(const std::filesystem::path& dir, const std::string& name,
                        std::string_view data);
// The whole content of dir/name, in a directory checked as above; nothing when the directory
// or the file does not exist. Throws when the file cannot be read, is not a regular file, or
// is implausibly large for what this program keeps there.
std::optional<std::string> read_private_file(const std::filesystem::path& dir,
                                             const std::string& name);

}  // namespace trovela
