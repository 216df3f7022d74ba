// A certificate's PEM frame around a stub body: what a server's /ca.crt answers in the tests
// that look for the frame only.
#pragma once
#include <string>

namespace trovela::test {

inline const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

}  // namespace trovela::test
