// Trust in the server's certificate: only a certificate that chains to the CA given to
// trust_server, is valid now and names the server gains trust; any other failure leaves an
// offline page of ours in which the bar can still live.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/fixtures/window_harness.h"
#include "shell/gtk/tls_trust.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_files.h"
#include "support/wait_for.h"

namespace trovela::test {
namespace {

// Tests certificate trust at three levels: the check on a certificate alone, the prefetch that
// reads one from a server, and page loads in a window. Each test builds its own Pki, which writes
// its first CA to a file, and the path of that file goes to the function under test. Local TLS
// servers present identities that are good, or wrong in one respect. In the window test the
// bridge's answer ends up in a DOM attribute, which shows whether a script got through to it.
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

// The CA stored as the certificate step stores it, and read back as that step hands it on.
struct Pki {
  TestAuthority ca{"Trovela Test CA"};
  TestAuthority other_ca{"Some Other CA"};
  TempDir dir{"trovela-shell-ca-"};
  std::filesystem::path ca_file = dir / "ca.crt";
  ServerCa server_ca;

  Pki() {
    write_file(ca_file, ca.certificate_pem());
    server_ca = ServerCa{read_file(ca_file), ca_file};
  }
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
    const auto why = gtk::verify_server_certificate(certificate, pki.server_ca.pem,
                                                    gtk::ServerOrigin{c.host, 443});
    if (*c.fault == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    }
    g_object_unref(certificate);
  }
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(
      pki.ca.issue("127.0.0.1").certificate_pem.c_str(), -1, nullptr);
  EXPECT_NE(gtk::verify_server_certificate(certificate, "", gtk::ServerOrigin{"127.0.0.1", 443}),
            "");
  g_object_unref(certificate);
}

int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// The CA's database holds its certificates once made: the text went through a file of the
// process's own, closed before the database is used, and the database still verifies; every
// certificate of a CA text counts, and no file is left open per call.
TEST(ShellTls, TheCaDatabaseHoldsEveryCertificateOfTheText) {
  Pki pki;
  const std::string both_cas = pki.other_ca.certificate_pem() + pki.ca.certificate_pem();
  GTlsCertificate* ours = g_tls_certificate_new_from_pem(
      pki.ca.issue("127.0.0.1").certificate_pem.c_str(), -1, nullptr);
  GTlsCertificate* theirs = g_tls_certificate_new_from_pem(
      pki.other_ca.issue("127.0.0.1").certificate_pem.c_str(), -1, nullptr);
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(theirs, nullptr);
  struct Case {
    const char* name;
    std::string ca_pem;
    GTlsCertificate* certificate;
    bool verifies;
  };
  const Case cases[] = {
      {"a certificate of the CA", pki.server_ca.pem, ours, true},
      {"a certificate of another CA", pki.server_ca.pem, theirs, false},
      {"the CA second in the text", both_cas, ours, true},
      {"the other CA first in the text", both_cas, theirs, true},
  };
  std::string why;
  // The first database loads GIO's TLS backend, with whatever files that keeps open.
  if (GTlsDatabase* first = gtk::ca_database(pki.server_ca.pem, why)) g_object_unref(first);
  const int descriptors_before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GTlsDatabase* database = gtk::ca_database(c.ca_pem, why);
    ASSERT_NE(database, nullptr) << why;
    GSocketConnectable* identity = g_network_address_new("127.0.0.1", 443);
    GError* error = nullptr;
    const GTlsCertificateFlags flags = g_tls_database_verify_chain(
        database, c.certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    g_clear_error(&error);
    if (c.verifies) {
      EXPECT_EQ(flags, 0) << gtk::describe_tls_errors(flags);
    } else {
      EXPECT_NE(flags & G_TLS_CERTIFICATE_UNKNOWN_CA, 0) << gtk::describe_tls_errors(flags);
    }
    g_object_unref(identity);
    g_object_unref(database);
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);
  g_object_unref(ours);
  g_object_unref(theirs);
}

// A CA text without a certificate is no CA: refused at once, whatever the server presents.
TEST(ShellTls, ACaTextWithoutACertificateMakesNoDatabase) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not PEM", "not a certificate\n"},
      {"a broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string why;
    EXPECT_EQ(gtk::ca_database(text, why), nullptr);
    EXPECT_NE(why.find("the CA holds no certificate"), std::string::npos) << why;
  }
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

  GTlsCertificate* fetched =
      gtk::prefetch_server_certificate(host_of(good), pki.server_ca.pem).verified;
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
    std::string ca_pem;
    std::optional<CertificateFault> refused;
  };
  const std::string& ca_pem = pki.server_ca.pem;
  const Case refused[] = {
      {"certificate from another CA", host_of(other_ca), ca_pem, CertificateFault::unknown_ca},
      {"certificate for another host", host_of(other_host), ca_pem, CertificateFault::wrong_host},
      {"expired certificate", host_of(expired), ca_pem, CertificateFault::expired},
      {"no certificate in the CA", host_of(good), "", CertificateFault::other},
      {"not a server address", "127.0.0.1/path", ca_pem, std::nullopt},
      {"nothing listening", "127.0.0.1:1", ca_pem, std::nullopt},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const gtk::PrefetchedCertificate presented = gtk::prefetch_server_certificate(c.host, c.ca_pem);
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
    window.trust_server(host_of(good), pki.server_ca);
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
        EXPECT_THROW(window.trust_server(c.trusted_host, pki.server_ca), CertificateRefused);
      } else {
        window.trust_server(c.trusted_host, pki.server_ca);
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
    window.trust_server(host_of(not_trusted), pki.server_ca);
    window.load_url(good.origin() + "/");
    ASSERT_TRUE(page_holds(window, "document.title === 'served'", ScriptWorld::page, 15s));
    EXPECT_FALSE(window.last_load_failed());
    window.evaluate_js(relay_call);
    EXPECT_TRUE(page_holds(window,
                           "document.documentElement.getAttribute('data-relay') === "
                           "'error'"));
  });
}

// A port nothing listens on, for a server that starts only after the window trusted it.
int free_port() {
  const HttpTestServer probe({{"/", kServed}});
  return probe.port();
}

// The window verifies the trusted server by the CA text it was given: the stored file removed,
// or replaced with another CA's, after trust_server changes nothing. The server answers only
// after trust_server, so the certificate is checked at its first load, not ahead of it.
TEST(ShellTls, TheWindowTrustsTheCaTextNotTheFileItCameFrom) {
  Pki pki;
  const TestAuthority& other_ca = pki.other_ca;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"the CA file removed",
       [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
      {"the CA file replaced with another CA's",
       [&](const std::filesystem::path& file) { write_file(file, other_ca.certificate_pem()); }},
  };
  run_window(test_settings(fixture_page("index.html")), status_bridge(), [&](Window& window) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      write_file(pki.ca_file, pki.ca.certificate_pem());
      const ServerCa checked{read_file(pki.ca_file), pki.ca_file};
      const int port = free_port();
      window.trust_server("127.0.0.1:" + std::to_string(port), checked);
      c.change(pki.ca_file);
      HttpTestServer server("127.0.0.1", port, pki.ca.issue("127.0.0.1"));
      server.route("/", HttpTestServer::page(kServed));
      window.load_url(server.origin() + "/");
      EXPECT_TRUE(page_holds(window,
                             "location.href === " + js_string(server.origin() + "/") +
                                 " && document.title === 'served'",
                             ScriptWorld::page, 15s));
      EXPECT_FALSE(window.last_load_failed());
    }
  });
}

// A CA text without a certificate is refused before any handshake, as a window error of its own
// (not a refused server certificate), and the earlier trust stays.
TEST(ShellTls, ACaTextWithoutACertificateIsRefusedAtTrust) {
  Pki pki;
  HttpTestServer good({{"/", kServed}}, pki.ca.issue("127.0.0.1"));
  const std::string host = "127.0.0.1:" + std::to_string(good.port());
  run_window(test_settings(fixture_page("index.html")), status_bridge(), [&](Window& window) {
    window.trust_server(host, pki.server_ca);
    for (const std::string text : {"", "not a certificate\n"}) {
      SCOPED_TRACE(text);
      std::string error;
      try {
        window.trust_server(host, ServerCa{text, pki.ca_file});
      } catch (const CertificateRefused& refused) {
        error = std::string("refused as a server certificate: ") + refused.what();
      } catch (const WindowError& failure) {
        error = failure.what();
      }
      EXPECT_NE(error.find("the CA holds no certificate"), std::string::npos) << error;
      EXPECT_NE(error.find(pki.ca_file.string()), std::string::npos) << error;
    }
    window.load_url(good.origin() + "/");
    EXPECT_TRUE(page_holds(window, "document.title === 'served'", ScriptWorld::page, 15s));
    EXPECT_FALSE(window.last_load_failed());
  });
}

// A trusted server that presents a refused certificate at a load (its certificate replaced
// after the window trusted it) is reported to the owner, with the fault, on a thread of its
// own; the window shows the offline page.
TEST(ShellTls, RefusedCertificateOfTheTrustedServerIsReported) {
  Pki pki;
  const int port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::mutex mutex;
  std::vector<CertificateRefusal> reports;
  run_window(test_settings(fixture_page("index.html")), status_bridge(), [&](Window& window) {
    window.set_certificate_refused_handler([&](const CertificateRefusal& refusal) {
      std::lock_guard lock(mutex);
      reports.push_back(refusal);
    });
    // Nothing answers yet: trusted, and the first load decides.
    window.trust_server(host, pki.server_ca);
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
