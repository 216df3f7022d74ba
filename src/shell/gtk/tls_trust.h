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

// The certificate (with the intermediates it sends) that server presents in a TLS handshake of
// our own, made only to read it: nothing is sent over the connection and nothing is trusted
// here. Null, with the reason in why, when no handshake completes within timeout_seconds.
// Blocks: never called on the GTK thread.
GTlsCertificate* fetch_presented_certificate(const ServerOrigin& server, unsigned timeout_seconds,
                                             std::string& why);

// The certificate that the server named by host ("host" or "host:port") presents now, when it
// verifies against ca_file as verify_server_certificate demands; null when it cannot be read
// or does not verify (the window's TLS-error check then decides at the first load).
GTlsCertificate* prefetch_server_certificate(const std::string& host,
                                             const std::filesystem::path& ca_file);

// The flags GIO reports, as words ("unknown CA, expired").
std::string describe_tls_errors(GTlsCertificateFlags flags);

}  // namespace trovela::gtk
