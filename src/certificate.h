// The server's CA certificate: download, recognition, conversion to PEM, storage, check,
// installation into the user's trusted roots, and the worker that runs these steps.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trovela {

struct CertProgress {
  int percent = 0;
  std::string message;
};

// Overall deadline of one certificate download, in seconds (30 by default), so that a server
// that trickles or never ends its answer still ends the download. Tests shorten it; safe to
// call from any thread.
void set_download_deadline(double seconds);
double download_deadline();

class CertificateManager {
 public:
  // cert_dir is CERT_PATH; creates that directory (not its parents) when it is missing.
  // Throws std::filesystem::filesystem_error when it cannot.
  CertificateManager();

  // Fetches http://{ip}:{port}/ca.crt and stores it; the stored file's path, or nothing.
  std::optional<std::string> download(const std::string& ip, int port);
  std::string _save(const std::string& ip, std::string_view data);
  static std::string _to_pem(std::string_view der);
  bool verify(const std::string& path);

  // (success, message); success always carries "Installed".
  std::pair<bool, std::string> install(const std::string& path);
  std::pair<bool, std::string> _install_windows(const std::string& path);
  std::pair<bool, std::string> _install_macos(const std::string& path);
  std::pair<bool, std::string> _install_linux(const std::string& path);

  std::filesystem::path cert_dir;
};

class CertificateWorker {
 public:
  using ProgressFn = std::function<void(const CertProgress&)>;
  using CompleteFn = std::function<void(const std::string& path)>;
  using ErrorFn = std::function<void(const std::string& message)>;

  // Creates the manager on the constructing thread; its failure reaches the caller.
  CertificateWorker(std::string ip, int port);

  // Starts the certificate thread and returns at once. The thread keeps what it needs, so the
  // worker object may be destroyed once start() has returned. The three callables run on that
  // thread, one at a time: reports 10, 30, 55, 75, 100, then on_complete; or on_error once
  // (twice when its first call fails). A failure of on_error for a failure of its own or of
  // a callable ends the thread alone, with the failure on standard error.
  void start(ProgressFn on_progress, CompleteFn on_complete, ErrorFn on_error);

  std::string ip;
  int port;
  CertificateManager manager;

 private:
  static void _run(std::string ip, int port, CertificateManager manager,
                   const ProgressFn& on_progress, const CompleteFn& on_complete,
                   const ErrorFn& on_error);
};

}  // namespace trovela
