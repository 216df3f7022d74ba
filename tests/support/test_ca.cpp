// The tests' certificates, made with the demo server's building blocks (tools/demo-server/pki.h).
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "pki.h"

namespace trovela::test {
namespace {

// Seconds, the unit of the validity offsets passed to the demo server's functions below.
constexpr long kDay = 24 * 3600;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Given a null pointer, i2d_PUBKEY allocates the DER buffer itself, so it goes back through
// OPENSSL_free. The 32 bytes of the SHA-256 digest become 64 hex digits.
std::string pin_of(EVP_PKEY* key) {
  unsigned char* spki = nullptr;
  const int spki_size = i2d_PUBKEY(key, &spki);
  check(spki_size > 0, "SubjectPublicKeyInfo");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const int ok = EVP_Digest(spki, static_cast<std::size_t>(spki_size), digest, &digest_size,
                            EVP_sha256(), nullptr);
  // Freed before the digest's result is checked, since check() may throw and would then leak the
  // buffer.
  OPENSSL_free(spki);
  check(ok == 1, "digest");
  std::string pin;
  for (unsigned int i = 0; i < digest_size; ++i) {
    char hex[3];
    // %02x keeps a leading zero: a byte of 10 becomes 0a, so the pin's length never varies.
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    pin += hex;
  }
  return pin;
}

}  // namespace

TestCertificate make_certificate(const std::string& common_name,
                                 const std::string& basic_constraints) {
  const demo::PkeyPtr key = demo::make_key();
  const demo::X509Ptr cert = demo::new_cert(key.get(), common_name, -3600, 30 * kDay, "");
  // The issuer and the extensions have to be in place before X509_sign, whose signature covers
  // them.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  if (!basic_constraints.empty()) {
    demo::add_extension(cert.get(), cert.get(), NID_basic_constraints, basic_constraints.c_str());
  }
  if (basic_constraints.find("CA:TRUE") != std::string::npos) {
    demo::add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // X509_sign returns the signature's size, not 1, hence the test for more than 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");
  return {demo::to_pem(cert.get()), demo::to_der(cert.get()), pin_of(key.get())};
}

struct TestAuthority::Impl {
  demo::Identity ca;
};

TestAuthority::TestAuthority(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->ca = demo::make_ca(name);
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
TestAuthority::~TestAuthority() = default;

std::string TestAuthority::certificate_pem() const { return demo::to_pem(impl_->ca.cert.get()); }

TlsIdentity TestAuthority::issue(const std::string& ip, bool expired) const {
  // Offsets from now: -172800 to -3600 for an expired certificate, -86400 to 2592000 for a current
  // one.
  const demo::Identity server = expired ? demo::issue_server_cert(impl_->ca, ip, -2 * kDay, -3600)
                                        : demo::issue_server_cert(impl_->ca, ip, -kDay, 30 * kDay);
  return {demo::to_pem(server.cert.get()), demo::key_to_pem(server.key.get())};
}

}  // namespace trovela::test
