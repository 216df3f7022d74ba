// Certificates made at test time (no key material lives in the tree), with the demo server's
// building blocks: self-signed certificates with their pins, and a CA that issues server
// certificates for an IP address.
#pragma once
#include <memory>
#include <string>

namespace trovela::test {

struct TestCertificate {
  std::string pem;
  std::string der;
  // Lower-case hex SHA-256 of the DER SubjectPublicKeyInfo, computed from the key itself (not
  // from the certificate): an oracle independent of the code under test.
  std::string pin;
};

// A self-signed certificate with a fresh P-256 key. basic_constraints is the extension's text,
// e.g. "critical,CA:TRUE" or "CA:FALSE"; an empty text leaves the extension out. A CA also gets
// keyUsage keyCertSign, cRLSign.
TestCertificate make_certificate(const std::string& common_name,
                                 const std::string& basic_constraints = "critical,CA:TRUE");

// A server's certificate chain and key, PEM, as a TLS server loads them.
struct TlsIdentity {
  std::string certificate_pem;  // the server certificate (and any intermediates)
  std::string key_pem;
};

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  std::string certificate_pem() const;
  // A server certificate naming ip (subjectAltName IP) and its key; expired: its validity ended
  // an hour ago.
  TlsIdentity issue(const std::string& ip, bool expired = false) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovela::test
