// X.509 certificates as the CA key pins read them: the certificate blocks of a PEM text as
// DER, and what one DER certificate says about its key and its use. OpenSSL's libcrypto on
// Linux (x509_openssl.cpp), crypt32 and bcrypt on Windows (x509_windows.cpp), with the same
// answers.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace trovela {

// The DER bytes of each certificate block ("CERTIFICATE" or "X509 CERTIFICATE") of a PEM
// text, in their order. Text before, between and after the blocks, and blocks of other kinds,
// are skipped; line ends may be LF or CRLF. A block whose Base64 does not decode, or that has
// no end line, is the last entry, as its failure.
std::vector<Result<std::string>> pem_certificates(std::string_view pem);

struct CertificateFacts {
  // SHA-256 (32 bytes) of the DER SubjectPublicKeyInfo.
  std::string spki_sha256;
  // basicConstraints says CA:TRUE, and a key usage, if the certificate has one, allows signing
  // certificates.
  bool is_ca = false;
  // The subject's distinguished name on one line ("CN=Shop CA" for a single name), control
  // characters escaped; unbounded.
  std::string subject;
};

// The facts of one DER certificate. Bytes after the certificate's own DER structure are
// ignored; a structure that is not a certificate is a failure.
Result<CertificateFacts> parse_certificate(std::string_view der);

}  // namespace trovela
