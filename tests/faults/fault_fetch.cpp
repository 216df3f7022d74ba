// Runs one certificate probe or download in a process of its own and prints what it cost, so
// that the memory figures belong to that transfer alone (no test server, no test threads).
//
//   trovela_fault_fetch ROOT probe|download IP PORT
//
// ROOT is a private directory of the caller: the certificate directory goes under ROOT/tmp. A
// first request for a path the server does not route warms up the HTTP client; then the peak
// resident size is reset and the transfer runs. The last line printed is
//   result=<true|false|path|none> rss_before_kib=N hwm_kib=N rss_after_kib=N stored=N
// where stored counts the entries left in the certificate directory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "certificate.h"
#include "config.h"
#include "faults/fault_support.h"
#include "network.h"
#include "platform/http_client.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace trovela;
  if (argc != 5) {
    std::fprintf(stderr, "usage: trovela_fault_fetch ROOT probe|download IP PORT\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::string mode = argv[2];
  const std::string ip = argv[3];
  const int port = std::atoi(argv[4]);
  config::initialize_with(root / "base", root / "tmp", false);
  CertificateManager manager;

  HttpRequest warm_up;
  warm_up.url = "http://" + ip + ":" + std::to_string(port) + "/warm-up";
  (void)http_get(warm_up);

  if (!test::reset_peak_rss()) {
    std::fprintf(stderr, "trovela_fault_fetch: cannot reset the peak resident size\n");
    return 3;
  }
  const test::ProcessFigures before = test::process_figures();
  std::string result;
  if (mode == "probe") {
    result = NetworkManager::try_download_cert(ip, port, 2.0) ? "true" : "false";
  } else {
    result = manager.download(ip, port).value_or("none");
  }
  const test::ProcessFigures after = test::process_figures();
  std::size_t stored = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(manager.cert_dir)) ++stored;
  std::printf("result=%s rss_before_kib=%ld hwm_kib=%ld rss_after_kib=%ld stored=%zu\n",
              result.c_str(), before.rss_kib, after.hwm_kib, after.rss_kib, stored);
  return 0;
}
