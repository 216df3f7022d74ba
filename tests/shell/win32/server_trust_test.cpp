// The server-trust check through the real crypt32, on certificates made at build time by a test
// CA (tests/shell/win32/make_trust_certificates.sh): the trusted host with a chain from the
// stored CA passes; another host, another CA, a wrong name and an expired certificate do not.
#include "shell/win32/server_trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace trovela::win32 {
namespace {

std::string read(const std::string& name) {
  std::ifstream in(std::string(TROVELA_TRUST_CERTIFICATES) + "/" + name + ".pem", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << "missing " << name;
  return text.str();
}

struct Case {
  const char* what;
  const char* certificate;
  const char* ca;
  const char* host;
  bool trusted;
  const char* reason;  // part of the refusal's text
};

TEST(ServerTrust, DecidesEachCertificateAgainstTheStoredCa) {
  const Case cases[] = {
      {"the trusted server by its address", "server-ip", "trovela-test-ca", "192.168.77.20", true,
       ""},
      {"the trusted server by its name", "server-name", "trovela-test-ca", "till.example", true,
       ""},
      {"another host than the certificate names", "server-ip", "trovela-test-ca", "192.168.77.21",
       false, "does not name 192.168.77.21"},
      {"a name where the certificate has an address", "server-ip", "trovela-test-ca",
       "till.example", false, "does not name"},
      {"a certificate from another CA", "server-other-ca", "trovela-test-ca", "192.168.77.20",
       false, "stored CA"},
      {"the right certificate against the wrong stored CA", "server-ip", "other-ca",
       "192.168.77.20", false, "stored CA"},
      {"an expired certificate", "server-expired", "trovela-test-ca", "192.168.77.20", false,
       "validity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verdict = verify_server_certificate(read(c.certificate), {}, read(c.ca), c.host);
    EXPECT_EQ(verdict.ok(), c.trusted) << (verdict.ok() ? "trusted" : verdict.error());
    if (!c.trusted && !verdict.ok()) {
      EXPECT_NE(verdict.error().find(c.reason), std::string::npos) << verdict.error();
    }
  }
}

TEST(ServerTrust, TheStoredCaIsTheOnlyRootEvenWhenTheServerSendsAnother) {
  // A server that sends another CA along must not make that CA a root.
  const auto verdict = verify_server_certificate(read("server-other-ca"), {read("other-ca")},
                                                 read("trovela-test-ca"), "192.168.77.20");
  EXPECT_FALSE(verdict.ok());
  // The issuers the server sends are used to build the chain to the stored CA.
  EXPECT_TRUE(verify_server_certificate(read("server-ip"), {read("trovela-test-ca")},
                                        read("trovela-test-ca"), "192.168.77.20")
                  .ok());
}

TEST(ServerTrust, UnreadableInputIsRefusedWithAReason) {
  const std::string ca = read("trovela-test-ca");
  EXPECT_EQ(verify_server_certificate("", {}, ca, "192.168.77.20").error(),
            "the server sent no readable certificate");
  EXPECT_EQ(verify_server_certificate(read("server-ip"), {}, "not a certificate", "192.168.77.20")
                .error(),
            "the CA holds no certificate");
  EXPECT_FALSE(verify_server_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                                         "CERTIFICATE-----\n",
                                         {}, ca, "192.168.77.20")
                   .ok());
}

}  // namespace
}  // namespace trovela::win32
