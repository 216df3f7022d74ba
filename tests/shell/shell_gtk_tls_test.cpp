// Trust in the server's certificate: only a certificate that chains to the CA given to
// trust_server, is valid now and names the server gains trust; any other failure leaves an
// offline page of ours in which the bar can still live.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "shell/fixtures/window_harness.h"
#include "shell/gtk/tls_trust.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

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

  GTlsCertificate* fetched = gtk::prefetch_server_certificate(host_of(good), pki.ca_file);
  ASSERT_NE(fetched, nullptr);
  GTlsCertificate* expected =
      g_tls_certificate_new_from_pem(good_identity.certificate_pem.c_str(), -1, nullptr);
  EXPECT_TRUE(g_tls_certificate_is_same(fetched, expected));
  g_object_unref(expected);
  g_object_unref(fetched);

  struct Case {
    const char* name;
    std::string host;
    std::filesystem::path ca_file;
  };
  const Case refused[] = {
      {"certificate from another CA", host_of(other_ca), pki.ca_file},
      {"certificate for another host", host_of(other_host), pki.ca_file},
      {"expired certificate", host_of(expired), pki.ca_file},
      {"no CA file", host_of(good), "/nonexistent/ca.crt"},
      {"not a server address", "127.0.0.1/path", pki.ca_file},
      {"nothing listening", "127.0.0.1:1", pki.ca_file},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    GTlsCertificate* certificate = gtk::prefetch_server_certificate(c.host, c.ca_file);
    EXPECT_EQ(certificate, nullptr);
    if (certificate != nullptr) g_object_unref(certificate);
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
    };
    const Case failing[] = {
        {"certificate from another CA", other_ca, host_of(other_ca)},
        {"certificate for another host", other_host, host_of(other_host)},
        {"expired certificate", expired, host_of(expired)},
        {"server that is not the trusted one", not_trusted, host_of(good)},
    };
    for (const auto& c : failing) {
      SCOPED_TRACE(c.name);
      window.trust_server(c.trusted_host, pki.ca_file);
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
    window.trust_server(host_of(other_ca), pki.ca_file);
    window.load_url(good.origin() + "/");
    ASSERT_TRUE(page_holds(window, "document.title === 'served'", ScriptWorld::page, 15s));
    EXPECT_FALSE(window.last_load_failed());
    window.evaluate_js(relay_call);
    EXPECT_TRUE(page_holds(window,
                           "document.documentElement.getAttribute('data-relay') === "
                           "'error'"));
  });
}

}  // namespace
}  // namespace trovela::test
