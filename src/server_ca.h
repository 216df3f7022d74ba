// A server's CA as the certificate step checked it, handed on to the window unchanged.
#pragma once
#include <filesystem>
#include <string>

namespace trovela {

// The PEM text whose every certificate the key check accepted, and the stored file it was read
// from. The window trusts the text, not the file: a file removed or replaced after the check
// (a temporary-file cleaner, another program) changes nothing the window trusts.
struct ServerCa {
  std::string pem;
  std::filesystem::path file;  // where it is stored, for log lines
};

}  // namespace trovela
