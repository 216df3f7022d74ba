// The one rule by which a server certificate that the system store rejects gains trust: it
// chains to the CA text the launcher was given, is valid now, and names the trusted server.
#pragma once
#include <gio/gio.h>

#include <optional>
#include <string>

#include "shell/gtk/page_trust.h"
#include "shell/window_shell.h"

namespace trovela::gtk {

// GIO's database of the certificates in ca_pem (PEM text), for GIO's own chain verification;
// it holds what it needs once made, and reads no file later. Null, with the reason in why, when
// the text holds no certificate. Owned by the caller.
GTlsDatabase* ca_database(const std::string& ca_pem, std::string& why);

// Empty when certificate (with the intermediates it carries) verifies for server against the
// certificates in ca_pem; otherwise the reasons, for the log. flags, when given, takes GIO's
// flags (none when ca_pem holds no certificate).
std::string verify_server_certificate(GTlsCertificate* certificate, const std::string& ca_pem,
                                      const ServerOrigin& server,
                                      GTlsCertificateFlags* flags = nullptr);

// The fault that decides what the owner tells a person: a certificate of another CA first
// (nothing else about it matters), then the till's clock (expired, not yet valid), then the name.
CertificateFault certificate_fault(GTlsCertificateFlags flags);

// The certificate (with the intermediates it sends) that server presents in a TLS handshake of
// our own, made only to read it: nothing is sent over the connection and nothing is trusted
// here. Null, with the reason in why, when no handshake completes within timeout_seconds.
// Blocks: never called on the GTK thread.
GTlsCertificate* fetch_presented_certificate(const ServerOrigin& server, unsigned timeout_seconds,
                                             std::string& why);

// What the server named by host ("host" or "host:port") presents now: the certificate when it
// verifies against ca_pem as verify_server_certificate demands (owned by the caller), or why
// it was refused; neither when it cannot be read now (the window's TLS-error check then decides
// at the first load).
struct PrefetchedCertificate {
  GTlsCertificate* verified = nullptr;
  std::optional<CertificateRefusal> refused;
};
PrefetchedCertificate prefetch_server_certificate(const std::string& host,
                                                  const std::string& ca_pem);

// The flags GIO reports, as words ("unknown CA, expired").
std::string describe_tls_errors(GTlsCertificateFlags flags);

}  // namespace trovela::gtk
