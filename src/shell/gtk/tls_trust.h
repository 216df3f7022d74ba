// The one rule by which a server certificate that the system store rejects gains trust: it
// chains to the CA file the launcher was given, is valid now, and names the trusted server.
#pragma once
#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "shell/gtk/page_trust.h"

namespace trovela::gtk {

// Empty when certificate (with the intermediates it carries) verifies for server against the
// certificates in ca_file; otherwise the reasons, for the log.
std::string verify_server_certificate(GTlsCertificate* certificate,
                                      const std::filesystem::path& ca_file,
                                      const ServerOrigin& server);

// The flags GIO reports, as words ("unknown CA, expired").
std::string describe_tls_errors(GTlsCertificateFlags flags);

}  // namespace trovela::gtk
