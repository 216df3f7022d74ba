// Trust in the server's certificate: only a certificate that chains to the CA given to
// trust_server, is valid now and names the server gains trust; any other failure leaves an
// offline page of ours in which the bar can still live.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/fixtures/window_harness.h"
#include "shell/gtk/tls_trust.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait_for.h"

namespace trovela::test {
namespace {

class StatusBridge : public Bridge {
 public:
  std::vector<std::string> operation_names() const override { return {"get_server_status"}; }
  nlohmann::ordered_json call(const std::string&) override {
    return {{"status", "connected"}, {"ip", "127.0.0.1"}};
  }
};

StatusBridge& status_bridge() {
  static auto* bridge = new StatusBridge;  // outlives every bridge-call thread
  return *bridge;
}

struct Pki {
  TestAuthority ca{"Trovela Test CA"};
  TestAuthority other_ca{"Some Other CA"};
  TempDir dir{"trovela-shell-ca-"};
  std::filesystem::path ca_file = dir / "ca.crt";

  Pki() { std::ofstream(ca_file) << ca.certificate_pem(); }
};

const std::string kServed =
    "<!DOCTYPE html><html><head><title>served</title></head><body>server page</body></html>";

TEST(ShellTls, ChainRuleNamesEachFault) {
  Pki pki;
  struct Case {
    const char* name;
    TlsIdentity identity;
    std::string host;
    const char* fault;  // empty: verifies
  };
  const Case cases[] = {
      {"issued by the CA for the host", pki.ca.issue("127.0.0.1"), "127.0.0.1", ""},
      {"another CA", pki.other_ca.issue("127.0.0.1"), "127.0.0.1", "unknown CA"},
      {"another host", pki.ca.issue("127.0.0.2"), "127.0.0.1", "wrong host"},
      {"expired", pki.ca.issue("127.0.0.1", true), "127.0.0.1", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_pem(c.identity.certificate_pem.c_str(), -1, &error);
    ASSERT_NE(certificate, nullptr) << (error != nullptr ? error->message : "");
    const auto why =
        gtk::verify_server_certificate(certificate, pki.ca_file, gtk::ServerOrigin{c.host, 443});
    if (*c.fault == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
    g_object_unref(certificate);
  }
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(
      pki.ca.issue("127.0.0.1").certificate_pem.c_str(), -1, nullptr);
  EXPECT_NE(gtk::verify_server_certificate(certificate, "/nonexistent/ca.crt",
                                           gtk::ServerOrigin{"127.0.0.1", 443}),
            "");
  g_object_unref(certificate);
}

// What the owner is told: another CA outweighs everything else about a certificate, then the
// till's clock, then the name.
TEST(ShellTls, TheDecidingFaultOfARefusal) {
  struct Case {
    GTlsCertificateFlags flags;
    CertificateFault fault;
  };
  const auto both = [](GTlsCertificateFlags a, GTlsCertificateFlags b) {
    return static_cast<GTlsCertificateFlags>(a | b);
  };
  const Case cases[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, CertificateFault::unknown_ca},
      {both(G_TLS_CERTIFICATE_UNKNOWN_CA, G_TLS_CERTIFICATE_EXPIRED), CertificateFault::unknown_ca},
      {G_TLS_CERTIFICATE_EXPIRED, CertificateFault::expired},
      {both(G_TLS_CERTIFICATE_EXPIRED, G_TLS_CERTIFICATE_BAD_IDENTITY), CertificateFault::expired},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, CertificateFault::not_yet_valid},
      {both(G_TLS_CERTIFICATE_NOT_ACTIVATED, G_TLS_CERTIFICATE_BAD_IDENTITY),
       CertificateFault::not_yet_valid},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, CertificateFault::wrong_host},
      {G_TLS_CERTIFICATE_REVOKED, CertificateFault::other},
      {static_cast<GTlsCertificateFlags>(0), CertificateFault::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gtk::describe_tls_errors(c.flags));
    EXPECT_EQ(gtk::certificate_fault(c.flags), c.fault);
  }
}

// Read before the first load, the certificate gains no trust that the TLS-error check would
// not give: only the one the trusted server presents, verified against its CA, comes back.
TEST(ShellTls, PrefetchReturnsOnlyAVerifiedServerCertificate) {
  Pki pki;
  const TlsIdentity good_identity = pki.ca.issue("127.0.0.1");
  HttpTestServer good({{"/", kServed}}, good_identity);
  HttpTestServer other_ca({{"/", kServed}}, pki.other_ca.issue("127.0.0.1"));
  HttpTestServer other_host({{"/", kServed}}, pki.ca.issue("127.0.0.2"));
  HttpTestServer expired({{"/", kServed}}, pki.ca.issue("127.0.0.1", true));
  const auto host_of = [](const HttpTestServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
  };

  GTlsCertificate* fetched = gtk::prefetch_server_certificate(host_of(good), pki.ca_file).verified;
  ASSERT_NE(fetched, nullptr);
  GTlsCertificate* expected =
      g_tls_certificate_new_from_pem(good_identity.certificate_pem.c_str(), -1, nullptr);
  EXPECT_TRUE(g_tls_certificate_is_same(fetched, expected));
  g_object_unref(expected);
  g_object_unref(fetched);

  // A certificate presented and refused says why (the owner must hear of it); no certificate
  // read is no refusal.
  struct Case {
    const char* name;
    std::string host;
    std::filesystem::path ca_file;
    std::optional<CertificateFault> refused;
  };
  const Case refused[] = {
      {"certificate from another CA", host_of(other_ca), pki.ca_file, CertificateFault::unknown_ca},
      {"certificate for another host", host_of(other_host), pki.ca_file,
       CertificateFault::wrong_host},
      {"expired certificate", host_of(expired), pki.ca_file, CertificateFault::expired},
      {"no CA file", host_of(good), "/nonexistent/ca.crt", CertificateFault::other},
      {"not a server address", "127.0.0.1/path", pki.ca_file, std::nullopt},
      {"nothing listening", "127.0.0.1:1", pki.ca_file, std::nullopt},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const gtk::PrefetchedCertificate presented =
        gtk::prefetch_server_certificate(c.host, c.ca_file);
    EXPECT_EQ(presented.verified, nullptr);
    if (presented.verified != nullptr) g_object_unref(presented.verified);
    ASSERT_EQ(presented.refused.has_value(), c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(presented.refused->fault, *c.refused);
      EXPECT_EQ(presented.refused->host, "127.0.0.1");
      EXPECT_FALSE(presented.refused->reasons.empty());
    }
  }
}

TEST(ShellTls, OnlyTheTrustedServersVerifiedCertificateLoads) {
  Pki pki;
  HttpTestServer good({{"/", kServed}}, pki.ca.issue("127.0.0.1"));
  HttpTestServer other_ca({{"/", kServed}}, pki.other_ca.issue("127.0.0.1"));
  HttpTestServer other_host({{"/", kServed}}, pki.ca.issue("127.0.0.2"));
  HttpTestServer expired({{"/", kServed}}, pki.ca.issue("127.0.0.1", true));
  HttpTestServer not_trusted({{"/", kServed}}, pki.ca.issue("127.0.0.1"));
  const auto host_of = [](const HttpTestServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
  };
  const std::string relay_call =
      "window.trovela.api.get_server_status().then("
      "(r) => document.documentElement.setAttribute('data-relay', 'ok:' + r.status), "
      "(e) => document.documentElement.setAttribute('data-relay', 'error'));";

  run_window(test_settings(fixture_page("index.html")), status_bridge(), [&](Window& window) {
    // The trusted server with a certificate from its CA: the page loads, and its own script may
    // use the bridge.
    window.trust_server(host_of(good), pki.ca_file);
    window.load_url(good.origin() + "/");
    ASSERT_TRUE(page_holds(window, "document.title === 'served'", ScriptWorld::page, 15s));
    EXPECT_FALSE(window.last_load_failed());
    window.evaluate_js(relay_call);
    EXPECT_TRUE(page_holds(window,
                           "document.documentElement.getAttribute('data-relay') === "
                           "'ok:connected'"));

    struct Case {
      const char* name;
      const HttpTestServer& server;
      std::string trusted_host;
      bool refused;  // trust_server refuses the server, and the earlier trust stays
    };
    const Case failing[] = {
        {"certificate from another CA", other_ca, host_of(other_ca), true},
        {"certificate for another host", other_host, host_of(other_host), true},
        {"expired certificate", expired, host_of(expired), true},
        {"server that is not the trusted one", not_trusted, host_of(good), false},
    };
    for (const auto& c : failing) {
      SCOPED_TRACE(c.name);
      if (c.refused) {
        EXPECT_THROW(window.trust_server(c.trusted_host, pki.ca_file), CertificateRefused);
      } else {
        window.trust_server(c.trusted_host, pki.ca_file);
      }
      window.load_url(c.server.origin() + "/");
      EXPECT_TRUE(page_holds(window,
                             "document.getElementById('trovela-offline') !== null && "
                             "location.href === " +
                                 js_string(c.server.origin() + "/"),
                             ScriptWorld::page, 15s));
      EXPECT_TRUE(window.last_load_failed());
      // The bar's world still works in the offline page.
      window.evaluate_js(
          "window.trovela.api.get_server_status().then((r) => "
          "document.documentElement.setAttribute('data-bar', r.status));",
          ScriptWorld::launcher);
      EXPECT_TRUE(
          page_holds(window, "document.documentElement.getAttribute('data-bar') === 'connected'"));
    }

    // Trust follows the server: the first server's page is no longer trusted.
    window.trust_server(host_of(not_trusted), pki.ca_file);
    window.load_url(good.origin() + "/");
    ASSERT_TRUE(page_holds(window, "document.title === 'served'", ScriptWorld::page, 15s));
    EXPECT_FALSE(window.last_load_failed());
    window.evaluate_js(relay_call);
    EXPECT_TRUE(page_holds(window,
                           "document.documentElement.getAttribute('data-relay') === "
                           "'error'"));
  });
}

// A trusted server that presents a refused certificate at a load (its certificate replaced
// after the window trusted it) is reported to the owner, with the fault, on a thread of its
// own; the window shows the offline page.
TEST(ShellTls, RefusedCertificateOfTheTrustedServerIsReported) {
  Pki pki;
  int port = 0;
  {
    const HttpTestServer probe({{"/", kServed}});
    port = probe.port();
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::mutex mutex;
  std::vector<CertificateRefusal> reports;
  run_window(test_settings(fixture_page("index.html")), status_bridge(), [&](Window& window) {
    window.set_certificate_refused_handler([&](const CertificateRefusal& refusal) {
      std::lock_guard lock(mutex);
      reports.push_back(refusal);
    });
    // Nothing answers yet: trusted, and the first load decides.
    window.trust_server(host, pki.ca_file);
    HttpTestServer replaced("127.0.0.1", port, pki.other_ca.issue("127.0.0.1"));
    replaced.route("/", HttpTestServer::page(kServed));
    window.load_url(replaced.origin() + "/");
    EXPECT_TRUE(page_holds(window, "document.getElementById('trovela-offline') !== null",
                           ScriptWorld::page, 15s));
    EXPECT_TRUE(window.last_load_failed());
    EXPECT_TRUE(wait_for(
        [&] {
          std::lock_guard lock(mutex);
          return !reports.empty();
        },
        15s));
  });
  std::lock_guard lock(mutex);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().host, "127.0.0.1");
  EXPECT_EQ(reports.front().fault, CertificateFault::unknown_ca);
}

}  // namespace
}  // namespace trovela::test
