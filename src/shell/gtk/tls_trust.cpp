// The server certificate rule: verification against the launcher's CA text, and the read of
// the server's certificate ahead of its first load.
#include "shell/gtk/tls_trust.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace trovela::gtk {
namespace {

// The text in a sealed anonymous file of this process; -1, with the reason in why, when it
// cannot be made.
int sealed_memory_file(const std::string& text, std::string& why) {
  const int fd = memfd_create("trovela-server-ca", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    why = std::string("cannot hold the CA in memory: ") + std::strerror(errno);
    return -1;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = std::string("cannot hold the CA in memory: ") + std::strerror(errno);
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  // Sealed: nothing can change the text between its check and its read.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    why = std::string("cannot seal the CA in memory: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

GTlsDatabase* ca_database(const std::string& ca_pem, std::string& why) {
  // GIO's own parser decides whether the text holds a certificate at all.
  GError* error = nullptr;
  GTlsCertificate* first =
      g_tls_certificate_new_from_pem(ca_pem.data(), static_cast<gssize>(ca_pem.size()), &error);
  if (first == nullptr) {
    why = std::string("the CA holds no certificate: ") +
          (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return nullptr;
  }
  g_object_unref(first);
  // GIO makes a certificate database only from a file name. The text reaches it through an
  // anonymous file of ours rather than the stored file, which anyone may remove or replace after
  // the check; glib-networking reads the anchors while it makes the database, so the file is
  // closed at once.
  const int fd = sealed_memory_file(ca_pem, why);
  if (fd < 0) return nullptr;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  GTlsDatabase* database = g_tls_file_database_new(path.c_str(), &error);
  close(fd);
  if (database == nullptr) {
    why = std::string("cannot read the CA's certificates: ") +
          (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
  }
  return database;
}

// Tests one flag at a time in table order, so the words come out in a fixed order:
// G_TLS_CERTIFICATE_NOT_ACTIVATED with G_TLS_CERTIFICATE_INSECURE gives "not yet valid, insecure
// algorithm".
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
  // Never empty, even for flags the table lacks. verify_server_certificate signals success by an
  // empty string, so an empty text here would turn a rejection into acceptance.
  return text.empty() ? "invalid" : text;
}

std::string verify_server_certificate(GTlsCertificate* certificate, const std::string& ca_pem,
                                      const ServerOrigin& server, GTlsCertificateFlags* flags) {
  if (flags != nullptr) *flags = static_cast<GTlsCertificateFlags>(0);
  if (certificate == nullptr) return "no certificate";
  std::string why;
  // Made per call, on the caller's thread: nothing of it is shared between threads.
  GTlsDatabase* database = ca_database(ca_pem, why);
  if (database == nullptr) return why;
  GError* error = nullptr;
  GSocketConnectable* identity =
      g_network_address_new(server.host.c_str(), static_cast<guint16>(server.port));
  const GTlsCertificateFlags found =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                  identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  if (flags != nullptr) *flags = found;
  if (error != nullptr) {
    why = error->message;
    g_clear_error(&error);
  } else if (found != 0) {
    why = describe_tls_errors(found);
  }
  g_object_unref(identity);
  g_object_unref(database);
  return why;
}

// On success the caller owns the returned reference and must unref it. The reason is written to
// why only when null is returned.
GTlsCertificate* fetch_presented_certificate(const ServerOrigin& server, unsigned timeout_seconds,
                                             std::string& why) {
  // libcurl rather than a GIO TLS connection: GIO would load the system's whole trust store
  // into this process (megabytes) for a handshake that trusts nothing.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    why = "no HTTP client";
    return nullptr;
  }
  const bool literal_v6 = server.host.find(':') != std::string::npos;
  const std::string url = "https://" + (literal_v6 ? "[" + server.host + "]" : server.host) + ":" +
                          std::to_string(server.port) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);  // the handshake, and no request
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  // Nothing is sent and nothing is trusted here: the caller verifies what was presented.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // Bypasses any proxy set in the environment, so that the handshake is made with the server
  // directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  std::string chain;
  const CURLcode result = curl_easy_perform(curl);
  // The list belongs to the curl handle, so the PEM texts are copied into chain before the cleanup
  // below frees it.
  curl_certinfo* info = nullptr;
  if (result == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK &&
      info != nullptr) {
    // One entry per certificate, leaf first; each carries its PEM text as "Cert:...".
    for (int i = 0; i < info->num_of_certs; ++i) {
      for (curl_slist* field = info->certinfo[i]; field != nullptr; field = field->next) {
        if (std::strncmp(field->data, "Cert:", 5) == 0) {
          chain += field->data + 5;
          // Keeps the END line of one certificate apart from the BEGIN line of the next.
          if (chain.back() != '\n') chain += '\n';
        }
      }
    }
  }
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) {
    why = curl_easy_strerror(result);
    return nullptr;
  }
  GError* error = nullptr;
  GTlsCertificate* presented =
      chain.empty() ? nullptr : g_tls_certificate_new_from_pem(chain.c_str(), -1, &error);
  if (presented == nullptr) why = error != nullptr ? error->message : "no certificate presented";
  g_clear_error(&error);
  return presented;
}

CertificateFault certificate_fault(GTlsCertificateFlags flags) {
  if ((flags & G_TLS_CERTIFICATE_UNKNOWN_CA) != 0) return CertificateFault::unknown_ca;
  if ((flags & G_TLS_CERTIFICATE_EXPIRED) != 0) return CertificateFault::expired;
  if ((flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) != 0) return CertificateFault::not_yet_valid;
  if ((flags & G_TLS_CERTIFICATE_BAD_IDENTITY) != 0) return CertificateFault::wrong_host;
  return CertificateFault::other;
}

PrefetchedCertificate prefetch_server_certificate(const std::string& host,
                                                  const std::string& ca_pem) {
  constexpr unsigned kHandshakeTimeoutSeconds = 2;
  const auto server = parse_server_origin(host);
  if (!server) return {};
  std::string why;
  GTlsCertificate* presented = fetch_presented_certificate(*server, kHandshakeTimeoutSeconds, why);
  if (presented == nullptr) return {};
  GTlsCertificateFlags flags{};
  why = verify_server_certificate(presented, ca_pem, *server, &flags);
  if (!why.empty()) {
    g_object_unref(presented);
    return {nullptr, CertificateRefusal{server->host, certificate_fault(flags), why}};
  }
  return {presented, std::nullopt};
}

}  // namespace trovela::gtk
