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

GTlsCertificate* fetch_presented_certificate(const ServerOrigin& server, unsigned timeout_seconds,
                                             std::string& why) {
  GError* error = nullptr;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, timeout_seconds);
  GSocketConnection* tcp = g_socket_client_connect_to_host(
      client, server.host.c_str(), static_cast<guint16>(server.port), nullptr, &error);
  g_object_unref(client);
  GTlsCertificate* presented = nullptr;
  GIOStream* tls = nullptr;
  if (tcp != nullptr) {
    GSocketConnectable* identity =
        g_network_address_new(server.host.c_str(), static_cast<guint16>(server.port));
    tls = g_tls_client_connection_new(G_IO_STREAM(tcp), identity, &error);
    g_object_unref(identity);
  }
  if (tls != nullptr) {
    // Whatever is presented is taken here; verify_server_certificate decides about it.
    g_signal_connect(tls, "accept-certificate",
                     G_CALLBACK(+[](GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error)) {
      presented = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls));
      if (presented != nullptr) g_object_ref(presented);
    }
    g_io_stream_close(tls, nullptr, nullptr);
    g_object_unref(tls);
  }
  if (tcp != nullptr) g_object_unref(tcp);
  if (presented == nullptr) {
    why = error != nullptr ? error->message : "no certificate presented";
  }
  g_clear_error(&error);
  return presented;
}

GTlsCertificate* prefetch_server_certificate(const std::string& host,
                                             const std::filesystem::path& ca_file) {
  constexpr unsigned kHandshakeTimeoutSeconds = 2;
  const auto server = parse_server_origin(host);
  if (!server) return nullptr;
  std::string why;
  GTlsCertificate* presented = fetch_presented_certificate(*server, kHandshakeTimeoutSeconds, why);
  if (presented == nullptr) return nullptr;
  if (!verify_server_certificate(presented, ca_file, *server).empty()) {
    g_object_unref(presented);
    return nullptr;
  }
  return presented;
}

}  // namespace trovela::gtk
