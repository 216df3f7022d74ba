// certutil's messages on a German or French Windows come in the OEM code page (850), as these
// recorded outputs do; the installer's message must reach the setup page as the same words in
// UTF-8. The test runs under a German locale (its ENVIRONMENT), where Wine's OEM code page is 850
// as on such a till.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "certificate.h"
#include "config.h"
#include "support/test_files.h"
#include "support/windows_env.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::write_file;

constexpr std::string_view kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFa\n"
    "-----END CERTIFICATE-----\n";

struct Recorded {
  std::string language;
  std::string cp850;  // line ends as "\n": the fake tool's text-mode stream writes them as CRLF
  std::string utf8;
};

const std::vector<Recorded>& recorded_outputs() {
  static const std::vector<Recorded> outputs = {
      {"German",
       "CertUtil: -addstore-Befehl ist fehlgeschlagen: 0x80070005 (WIN32: 5 "
       "ERROR_ACCESS_DENIED)\nCertUtil: Zugriff verweigert. \x9a"
       "berpr\x81"
       "fen Sie, ob der Zertifikatspeicher ge\x94"
       "ffnet werden darf.\n",
       "CertUtil: -addstore-Befehl ist fehlgeschlagen: 0x80070005 (WIN32: 5 "
       "ERROR_ACCESS_DENIED)\r\nCertUtil: Zugriff verweigert. Überprüfen Sie, ob der "
       "Zertifikatspeicher geöffnet werden darf.\r\n"},
      {"French",
       "CertUtil : \x82"
       "chec de la commande -addstore : 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\nCertUtil : "
       "Acc\x8a"
       "s refus\x82"
       ". V\x82"
       "rifiez les droits du magasin de certificats.\n",
       "CertUtil : échec de la commande -addstore : 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)"
       "\r\nCertUtil : Accès refusé. Vérifiez les droits du magasin de certificats.\r\n"},
  };
  return outputs;
}

TEST(CertificateWindowsOem, CertutilsLocalisedMessageReachesThePageAsUtf8) {
  if (GetOEMCP() != 850) {
    GTEST_SKIP() << "the OEM code page is " << GetOEMCP()
                 << ", not 850: the German locale (LC_ALL=de_DE.UTF-8) did not reach Wine";
  }
  const fs::path root =
      fs::temp_directory_path() / ("trovela_cert_oem_" + std::to_string(GetCurrentProcessId()));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "tools");
  fs::copy_file(TROVELA_FAKE_TOOL, root / "bin" / "certutil.exe");
  test::ScopedEnvironment env;
  env.set("PATH", (root / "bin").string());
  env.set("TROVELA_FAKE_TOOL_DIR", (root / "tools").string());
  const fs::path saved_cert_path = config::CERT_PATH;
  config::CERT_PATH = root / "trovela_certs";
  {
    CertificateManager manager;
    const std::string path = manager._save("192.168.1.20", kPem);
    write_file(root / "tools" / "certutil.exe.exit", "-2147024891");  // E_ACCESSDENIED
    for (const Recorded& output : recorded_outputs()) {
      SCOPED_TRACE(output.language);
      write_file(root / "tools" / "certutil.exe.stderr", output.cp850);
      EXPECT_EQ(manager.install(path), (std::pair<bool, std::string>{false, output.utf8}));
    }
  }
  config::CERT_PATH = saved_cert_path;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace trovela
