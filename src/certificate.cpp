// CertificateManager and CertificateWorker: downloading the server's CA, recognising and storing
// it, installing it into the user's trust store, and the worker thread that walks those steps.
#include "certificate.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "certificate_install.h"
#include "config.h"
#include "network.h"
#include "platform/base64.h"
#include "platform/detached_thread.h"
#include "platform/dirs.h"
#include "platform/failure.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/private_file.h"
#include "platform/process.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

// A CA certificate is a few KiB; anything far beyond that is not one.
constexpr std::size_t kMaxCertificateBody = std::size_t{1} << 20;
// Bounds the connection attempt and each wait for data.
constexpr double kDownloadTimeout = 10.0;
constexpr std::string_view kPemHeader = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kPemFooter = "-----END CERTIFICATE-----\n";
constexpr std::size_t kPemLine = 64;

// The name of a stored certificate: "ca_" and a dotted quad with underscores, ".crt". Only
// such files' temporary files are cleaned up in the certificate directory.
bool is_certificate_file_name(std::string_view name) {
  static const std::regex pattern(R"(ca_\d{1,3}_\d{1,3}_\d{1,3}_\d{1,3}\.crt)");
  return std::regex_match(name.begin(), name.end(), pattern);
}

// The bytes of the file at path (UTF-8), or nothing when it cannot be opened or read to its
// end. Throws what the path conversion or the allocation throws.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream file(path_from_utf8(path), std::ios::binary);
  if (!file) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return content;
}

}  // namespace

namespace install {

ProcessOptions installer_options() {
  ProcessOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.hidden_window = true;
  options.timeout = kInstallerTimeout;
  return options;
}

std::string timed_out_text(const std::string& program) {
  return program + " did not finish within " + std::to_string(kInstallerTimeout.count()) + " s";
}

std::pair<bool, std::string> tool_outcome(const ProcessResult& result) {
  if (result.exit_code == 0) return {true, "Installed"};
  if (!result.err.empty()) return {false, result.err};
  return {false, "Failed"};
}

}  // namespace install

CertificateServices CertificateServices::real() {
  CertificateServices services;
  services.http_get = [](const HttpRequest& request) { return trovela::http_get(request); };
  services.run_process = [](const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options) {
    return trovela::run_process(program, args, options);
  };
  services.os_name = [] { return trovela::os_name(); };
  services.set_windows_aside = [](unsigned long process_id) {
    return trovela::set_windows_aside_for(process_id);
  };
  services.take_windows_back = [](const WindowsSetAside& set_aside) {
    trovela::take_windows_back(set_aside);
  };
  return services;
}

CertificateManager::CertificateManager(CertificateServices services_in)
    : cert_dir(config::CERT_PATH), trust(CaTrust::from_build()), services(std::move(services_in)) {
  // Mode 0700 where modes exist; an existing directory is fine, its parents are not made.
  if (const std::string why = create_private_dir(cert_dir); !why.empty()) {
    throw CertificateFolderError(cert_dir, why);
  }
  // Left behind by a launcher that was killed while it saved a certificate.
  remove_stale_private_temps(cert_dir, is_certificate_file_name);
}

CertificateFolderError::CertificateFolderError(const fs::path& dir, const std::string& why)
    : std::runtime_error("Cannot write the certificate folder " + dir.string() + " (" + why +
                         "). Free some disk space, or make the folder writable for this user; "
                         "setup tries again by itself.") {}

std::optional<std::string> CertificateManager::download(const std::string& ip, int port) {
  const std::string url = cert_endpoint_url(ip, port);
  log_line("[Cert] Downloading: " + url);
  Result<std::optional<std::string>> stored = fail("");
  try {
    stored = _fetch(ip, url);
  } catch (const CertificateFolderError& failure) {
    log_line(std::string("[Cert] ❌ Error: ") + failure.what());
    throw;
  }
  if (!stored) {
    log_line("[Cert] ❌ Error: " + stored.error());
    return std::nullopt;
  }
  const std::optional<std::string>& path = *stored;
  if (path) log_line("[Cert] ✅ Saved: " + *path);
  return path;
}

Result<std::optional<std::string>> CertificateManager::_fetch(const std::string& ip,
                                                              const std::string& url) {
  try {
    HttpRequest request;
    request.url = url;
    request.timeout = kDownloadTimeout;
    request.total_timeout = services.download_deadline;
    request.max_body = kMaxCertificateBody;
    const HttpResponse response = services.http_get(request);
    if (!response.ok()) return fail(response.error.empty() ? "request failed" : response.error);
    // An answer that is not a certificate is no failure of the transfer: nothing is stored.
    if (response.status != 200 || !is_certificate_body(response.body)) {
      return std::optional<std::string>{};
    }
    return std::optional<std::string>{_save(ip, response.body)};
  } catch (const CertificateFolderError&) {
    throw;  // the till's fault, not the transfer's: the caller tells the user
  } catch (...) {
    return fail(failure_text(std::current_exception()));
  }
}

std::string CertificateManager::_save(const std::string& ip, std::string_view data) {
  // The address becomes part of a file name; only a plain dotted quad may do that.
  if (!is_dotted_quad(ip)) {
    throw std::invalid_argument(
        "refusing to store a certificate for an address that is not "
        "a dotted-quad IPv4 address");
  }
  std::string pem;
  if (is_der_body(data)) {
    pem = _to_pem(data);
    data = pem;
  }
  std::string address = ip;
  std::replace(address.begin(), address.end(), '.', '_');
  const std::string name = "ca_" + address + ".crt";
  if (const Result<void> stored = store_private_file(cert_dir, name, data); !stored) {
    throw CertificateFolderError(cert_dir, stored.error());
  }
  return utf8_of(cert_dir / name);
}

std::string CertificateManager::_to_pem(std::string_view der) {
  const std::string text = base64_encode(der);
  std::string pem(kPemHeader);
  pem.reserve(kPemHeader.size() + text.size() + text.size() / kPemLine + 1 + kPemFooter.size());
  for (std::size_t at = 0; at < text.size(); at += kPemLine) {
    pem.append(text, at, kPemLine);
    pem.push_back('\n');
  }
  pem.append(kPemFooter);
  return pem;
}

bool CertificateManager::verify(const std::string& path) {
  try {
    const std::optional<std::string> content = read_whole_file(path);
    return content && is_certificate_body(*content);
  } catch (...) {
    return false;
  }
}

TrustCheck CertificateManager::check_trust(const std::string& path) {
  std::optional<std::string> content;
  try {
    content = read_whole_file(path);
  } catch (...) {
    content.reset();
  }
  if (!content) {
    log_line("[Cert] ❌ Error: cannot read " + path);
    std::error_code ignored;
    fs::remove(path_from_utf8(path), ignored);
    return fail("Invalid certificate");
  }
  return check_trust(path, *content);
}

TrustCheck CertificateManager::check_trust(const std::string& path, const std::string& text) {
  TrustCheck check = [&]() -> TrustCheck {
    try {
      return trust.check(text);
    } catch (...) {
      return fail(failure_text(std::current_exception()));
    }
  }();
  if (!check) {
    std::error_code ignored;
    fs::remove(path_from_utf8(path), ignored);
  }
  return check;
}

std::pair<bool, std::string> CertificateManager::install(const std::string& path) {
  try {
    switch (os_family(services.os_name())) {
      case OsFamily::windows:
        return _install_windows(path);
      case OsFamily::darwin:
        return _install_macos(path);
      case OsFamily::other:
        break;
    }
    return _install_linux(path);
  } catch (...) {
    return {false, failure_text(std::current_exception())};
  }
}

CertificateWorker::CertificateWorker(std::string server_ip, int endpoint_port,
                                     CertificateServices services)
    : ip(std::move(server_ip)), port(endpoint_port), manager(std::move(services)) {}

void CertificateWorker::start(ProgressFn on_progress, CompleteFn on_complete, ErrorFn on_error) {
  // The thread owns copies of everything it uses; this worker may be gone before it runs.
  // A failure of the error callable ends this thread alone.
  start_detached("[Cert] Certificate thread ended",
                 [ip = ip, port = port, manager = manager, on_progress = std::move(on_progress),
                  on_complete = std::move(on_complete), on_error = std::move(on_error)]() mutable {
                   _run(std::move(ip), port, std::move(manager), on_progress, on_complete,
                        on_error);
                 });
}

void CertificateWorker::_run(std::string ip, int port, CertificateManager manager,
                             const ProgressFn& on_progress, const CompleteFn& on_complete,
                             const ErrorFn& on_error) {
  // A step that fails names its kind and message; a raised failure carries its own text.
  Result<void, CaFault> steps;
  std::exception_ptr raised;
  try {
    const auto report = [&](int percent, const char* message) {
      on_progress(CertProgress{percent, message});
    };
    steps = [&]() -> Result<void, CaFault> {
      report(10, "Connecting...");
      report(30, "Downloading...");
      const Result<CheckedCa, CaFault> checked =
          fetch_checked_ca(manager, ip, port, [&] { report(55, "Verifying..."); });
      if (!checked) return forward_failure(checked);
      report(75, "Installing...");
      auto [installed, message] = manager.install(utf8_of(checked->ca.file));
      if (!installed) return fail(CaFault::install, std::move(message));
      // Only an installed CA becomes the one this user trusts from now on. Failing to remember
      // it does not undo the installation: the road goes on, and the next start is a first
      // use again.
      if (const Result<void> remembered = manager.trust.remember(checked->trusted); !remembered) {
        log_line("[Cert] ❌ " + remembered.error() +
                 ". The CA is installed; the next start takes the server's CA as on first use.");
      }
      report(100, "Complete");
      on_complete(checked->ca);
      return {};
    }();
  } catch (...) {
    raised = std::current_exception();
  }

  if (raised) {
    // A failure of this call is not handled here; it ends the thread.
    on_error(fail(CaFault::other, failure_text(raised)));
    return;
  }
  if (steps) return;
  try {
    on_error(steps.failure());
  } catch (...) {
    on_error(fail(CaFault::other, failure_text(std::current_exception())));
  }
}

bool is_fault_of_the_moment(CaFault fault) {
  switch (fault) {
    case CaFault::download:
    case CaFault::folder:
      return true;
    case CaFault::invalid:
    case CaFault::refused:
    case CaFault::install:
    case CaFault::other:
      break;
  }
  return false;
}

Result<CheckedCa, CaFault> fetch_checked_ca(CertificateManager& manager, const std::string& ip,
                                            int port, const std::function<void()>& checking) {
  std::optional<std::string> path;
  try {
    path = manager.download(ip, port);
  } catch (const CertificateFolderError& failure) {
    return fail(CaFault::folder, failure.what());
  }
  if (!path) return fail(CaFault::download, "Download failed");
  if (checking) checking();
  // Read once: the text the key check accepts is the one the window is handed.
  std::optional<std::string> text;
  try {
    text = read_whole_file(*path);
  } catch (...) {
    text.reset();
  }
  if (!text || !is_certificate_body(*text)) return fail(CaFault::invalid, "Invalid certificate");
  TrustCheck trusted = manager.check_trust(*path, *text);
  if (!trusted) return fail(CaFault::refused, trusted.error());
  return CheckedCa{ServerCa{std::move(*text), path_from_utf8(*path)}, std::move(*trusted)};
}

}  // namespace trovela
