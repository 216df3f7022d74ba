// The server's CA certificate: download, recognition, conversion to PEM, storage, check,
// installation into the user's trusted roots, and the worker that runs these steps.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ca_pin.h"
#include "platform/foreground.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/result.h"
#include "server_ca.h"

namespace trovela {

// The certificate folder (CERT_PATH) cannot be made or written: a full disk, a read-only or
// overlay file system, a folder someone else holds. A fault of the moment as far as the server
// is concerned, so setup tries again by itself; its text says what a person can do.
class CertificateFolderError : public std::runtime_error {
 public:
  CertificateFolderError(const std::filesystem::path& dir, const std::string& why);
};

// What ended the certificate step; the text beside it is the one the setup page shows.
enum class CaFault {
  download,  // the server or the network did not deliver a certificate
  invalid,   // the stored file is no certificate
  refused,   // its key is not one this till accepts
  install,   // the trust store would not take it
  folder,    // the certificate folder cannot be made or written (CertificateFolderError)
  other,     // a failure of the step's own callables or of its thread
};
using CaFailure = Failure<CaFault>;

// The faults of the moment, which setup tries again by itself: a server or network that did not
// deliver, a folder that a person may free or make writable meanwhile. The rest needs a person.
bool is_fault_of_the_moment(CaFault fault);

// A downloaded CA that is a certificate and carries a key the manager's trust accepts: the text
// the check read and its stored file, and what to remember of its key.
struct CheckedCa {
  ServerCa ca;
  TrustedCa trusted;
};

struct CertProgress {
  int percent = 0;
  std::string message;
};

// What the certificate steps reach outside the process through: the network, child processes,
// the name of the system, and their bounds. real() is the program's own; tests put fakes or
// shorter bounds in and hand the struct to the manager or the worker.
struct CertificateServices {
  // Overall deadline of one certificate download, in seconds, so that a server that trickles or
  // never ends its answer still ends the download.
  double download_deadline = 30.0;
  // Where update-ca-certificates is looked for after PATH: a normal user's PATH on Debian holds
  // no sbin directory, where the tool lives.
  std::vector<std::filesystem::path> system_tool_dirs{"/usr/sbin", "/sbin"};
  std::function<HttpResponse(const HttpRequest&)> http_get;
  std::function<ProcessResult(const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options)>
      run_process;
  // "Windows", "Darwin" or the kernel's own name, in any case; install() picks its installer
  // by os_family.
  std::function<std::string()> os_name;
  // Windows: the launcher's topmost window makes way for the Root store's confirmation, which
  // the trust-store tool shows, and takes its place back once the tool has ended. Called on the
  // certificate thread; either may be left empty.
  std::function<WindowsSetAside(unsigned long tool_process_id)> set_windows_aside;
  std::function<void(const WindowsSetAside&)> take_windows_back;

  static CertificateServices real();
};

class CertificateManager {
 public:
  // cert_dir is CERT_PATH; creates that directory (not its parents) when it is missing.
  // Throws CertificateFolderError when it cannot. In an existing private directory
  // it removes the temporary files that an interrupted _save of a dead writer left behind.
  explicit CertificateManager(CertificateServices services = CertificateServices::real());

  // Fetches http://{ip}:{port}/ca.crt and stores it; the stored file's path, or nothing. A
  // certificate that cannot be stored throws CertificateFolderError: that is no fault of the
  // server's, and the caller says so.
  std::optional<std::string> download(const std::string& ip, int port);
  // Throws CertificateFolderError when the file cannot be written.
  std::string _save(const std::string& ip, std::string_view data);
  static std::string _to_pem(std::string_view der);
  bool verify(const std::string& path);
  // The key check between verify and install: every certificate of the stored file must parse,
  // be a CA and carry a key that `trust` accepts. A refused file is removed, so that nothing
  // reading cert_dir later takes it for the server's CA.
  TrustCheck check_trust(const std::string& path);
  // The same check of `text`, already read from the stored file at path.
  TrustCheck check_trust(const std::string& path, const std::string& text);

  // (success, message); success always carries "Installed". On Linux the user's copy under
  // ~/.local/share/ca-certificates is the installation (the window trusts the server through
  // its own anchor); the system store's update is best effort and reported in one line.
  std::pair<bool, std::string> install(const std::string& path);
  std::pair<bool, std::string> _install_windows(const std::string& path);
  std::pair<bool, std::string> _install_macos(const std::string& path);
  std::pair<bool, std::string> _install_linux(const std::string& path);

  std::filesystem::path cert_dir;
  // The build's policy unless a caller (a test) puts another in before the worker starts.
  CaTrust trust;
  CertificateServices services;

 private:
  // The stored file's path; nothing for an answer that is not a certificate.
  Result<std::optional<std::string>> _fetch(const std::string& ip, const std::string& url);
};

class CertificateWorker {
 public:
  using ProgressFn = std::function<void(const CertProgress&)>;
  // The installed CA: the text the key check accepted, and its stored file.
  using CompleteFn = std::function<void(const ServerCa& ca)>;
  using ErrorFn = std::function<void(const CaFailure& failure)>;

  // Creates the manager on the constructing thread; its failure reaches the caller.
  CertificateWorker(std::string ip, int port,
                    CertificateServices services = CertificateServices::real());

  // Starts the certificate thread and returns at once. The thread keeps what it needs, so the
  // worker object may be destroyed once start() has returned. The three callables run on that
  // thread, one at a time: reports 10, 30, 55, 75, 100, then on_complete; or on_error once
  // (twice when its first call fails). A CA whose key manager.trust refuses ends with on_error
  // after report 55; the key of a CA accepted on first use is remembered after installation. A
  // failure of on_error for a failure of its own or of a callable ends the thread alone, with the
  // failure on standard error.
  void start(ProgressFn on_progress, CompleteFn on_complete, ErrorFn on_error);

  std::string ip;
  int port;
  CertificateManager manager;

 private:
  static void _run(std::string ip, int port, CertificateManager manager,
                   const ProgressFn& on_progress, const CompleteFn& on_complete,
                   const ErrorFn& on_error);
};

// The download, the recognition and the key check of the server's CA at ip:port, the steps the
// worker and a later fetch of the controller share; `checking` runs between the download and the
// check (the worker's report 55). A folder fault is a failure of kind folder; whatever
// `checking` throws goes on to the caller. Nothing is remembered here: the worker remembers after
// the installation, a later fetch at once.
Result<CheckedCa, CaFault> fetch_checked_ca(CertificateManager& manager, const std::string& ip,
                                            int port, const std::function<void()>& checking = {});

}  // namespace trovela
