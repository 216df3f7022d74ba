// The demo server's certificates: a CA of its own and a server certificate for its address,
// signed by that CA. Kept in memory, or loaded from and saved to a data directory so that a
// server started again elsewhere keeps its CA and only gets a new server certificate. The
// building blocks are shared with the tests' certificate maker (tests/support/test_ca.h).
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace demo {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate and its private key.
struct Identity {
  PkeyPtr key;
  X509Ptr cert;
};

struct Credentials {
  Identity ca;
  Identity server;
  bool ca_loaded = false;      // the CA came from the data directory
  bool server_loaded = false;  // the server certificate came from the data directory
};

// A new CA (EC P-256, basicConstraints CA:TRUE, valid for ten years).
Identity make_ca(const std::string& common_name = "Trovela Demo CA");
// A server certificate for the IPv4 address `ip` (subject and IP SAN), signed by the CA, valid
// from `from` seconds from now (negative: in the past) until `until` seconds from now.
Identity issue_server_cert(const Identity& ca, const std::string& ip, long from = -3600,
                           long until = 365L * 24 * 3600);
// True when `server` names `ip`, is signed by `ca`, belongs to its key and is valid now.
bool server_cert_fits(const Identity& ca, const Identity& server, const std::string& ip);

// Credentials for `ip`. With a data directory: ca.crt/ca.key and server.crt/server.key there
// are reused when present and fitting, and whatever had to be made is saved back (keys with
// mode 0600, each file written whole under a temporary name and then renamed). Without one,
// everything is made afresh. Throws std::runtime_error with a readable text on any failure,
// e.g. a CA file that cannot be read: an unreadable CA is never replaced silently.
Credentials load_or_make(const std::filesystem::path& data_dir, const std::string& ip);

std::string to_pem(X509* cert);
std::string to_der(X509* cert);
std::string key_to_pem(EVP_PKEY* key);

// Building blocks. Each throws std::runtime_error with OpenSSL's reason when it fails.
PkeyPtr make_key();  // EC P-256
// Version 3, a random serial, subject CN (and O when `organization` is not empty), valid from
// `from` to `until` seconds from now; issuer, extensions and signature still to come.
X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name, long from, long until,
                 const std::string& organization = "Trovela Demo");
// An extension in OpenSSL's configuration text ("critical,CA:TRUE"), issuer for the key ids.
void add_extension(X509* cert, X509* issuer, int nid, const char* value);

}  // namespace demo
