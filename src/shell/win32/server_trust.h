// Whether a server's TLS certificate is the trusted server's: a crypt32 chain whose only root
// is the stored CA (never the user's or the machine's Root store), then the SSL policy with the
// host name. The window uses it when the web view reports a certificate it cannot verify.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace trovela::win32 {

// leaf_pem: the server's certificate; issuers_pem: the chain it sent (may be empty); ca_pem:
// the CA text given to trust_server; host: the name or IP address the page was loaded from.
Result<void> verify_server_certificate(std::string_view leaf_pem,
                                       const std::vector<std::string>& issuers_pem,
                                       std::string_view ca_pem, const std::string& host);

}  // namespace trovela::win32
