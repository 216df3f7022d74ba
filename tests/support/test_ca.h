// Certificates made at test time with libcrypto: a fresh P-256 key each, self-signed, so that
// no key material lives in the tree. The pin is computed from the key itself (not from the
// certificate), an oracle independent of the code under test.
#pragma once
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace trovela::test {

struct TestCertificate {
  std::string pem;
  std::string der;
  std::string pin;  // lower-case hex SHA-256 of the DER SubjectPublicKeyInfo
};

namespace detail {
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}
inline void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  check(X509_add_ext(cert, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}
}  // namespace detail

// basic_constraints is the extension's text, e.g. "critical,CA:TRUE" or "CA:FALSE"; an empty
// text leaves the extension out. A CA also gets keyUsage keyCertSign, cRLSign.
inline TestCertificate make_certificate(const std::string& common_name,
                                        const std::string& basic_constraints = "critical,CA:TRUE") {
  using detail::check;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  check(X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  if (!basic_constraints.empty()) {
    detail::add_extension(cert.get(), NID_basic_constraints, basic_constraints.c_str());
  }
  if (basic_constraints.find("CA:TRUE") != std::string::npos) {
    detail::add_extension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TestCertificate result;
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(out.get(), cert.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  result.pem.assign(data, static_cast<std::size_t>(size));

  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert.get(), &der);
  check(der_size > 0, "DER");
  result.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_free(der);

  unsigned char* spki = nullptr;
  const int spki_size = i2d_PUBKEY(key.get(), &spki);
  check(spki_size > 0, "SubjectPublicKeyInfo");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  check(EVP_Digest(spki, static_cast<std::size_t>(spki_size), digest, &digest_size, EVP_sha256(),
                   nullptr) == 1,
        "digest");
  OPENSSL_free(spki);
  for (unsigned int i = 0; i < digest_size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    result.pin += hex;
  }
  return result;
}

}  // namespace trovela::test
