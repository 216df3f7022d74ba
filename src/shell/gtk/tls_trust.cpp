#include "shell/gtk/tls_trust.h"

#include <utility>

namespace trovela::gtk {

std::string describe_tls_errors(GTlsCertificateFlags flags) {
  static const std::pair<GTlsCertificateFlags, const char*> kWords[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown CA"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "wrong host"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid"},
      {G_TLS_CERTIFICATE_EXPIRED, "expired"},
      {G_TLS_CERTIFICATE_REVOKED, "revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "insecure algorithm"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "invalid"},
  };
  std::string text;
  for (const auto& [flag, word] : kWords) {
    if ((flags & flag) == 0) continue;
    if (!text.empty()) text += ", ";
    text += word;
  }
  return text.empty() ? "invalid" : text;
}

std::string verify_server_certificate(GTlsCertificate* certificate,
                                      const std::filesystem::path& ca_file,
                                      const ServerOrigin& server) {
  if (certificate == nullptr) return "no certificate";
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(ca_file.c_str(), &error);
  if (database == nullptr) {
    std::string why = "cannot read the CA file " + ca_file.string() + ": " +
                      (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return why;
  }
  GSocketConnectable* identity =
      g_network_address_new(server.host.c_str(), static_cast<guint16>(server.port));
  const GTlsCertificateFlags flags =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                  identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  std::string why;
  if (error != nullptr) {
    why = error->message;
    g_clear_error(&error);
  } else if (flags != 0) {
    why = describe_tls_errors(flags);
  }
  g_object_unref(identity);
  g_object_unref(database);
  return why;
}

}  // namespace trovela::gtk
