#include "certificate.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "network.h"
#include "platform/base64.h"
#include "platform/detached_thread.h"
#include "platform/dirs.h"
#include "platform/failure.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "private_file.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

// A CA certificate is a few KiB; anything far beyond that is not one.
constexpr std::size_t kMaxCertificateBody = std::size_t{1} << 20;
// Bounds the connection attempt and each wait for data.
constexpr double kDownloadTimeout = 10.0;
// Trust-store tools may ask the user or the keychain agent; long, but never forever.
constexpr std::chrono::seconds kInstallerTimeout{120};
// The private files read back (the remembered keys) are a few lines; far more is not ours.
constexpr std::size_t kMaxPrivateFile = std::size_t{1} << 20;

constexpr const char* kUpdateTool = "update-ca-certificates";

constexpr std::string_view kPemHeader = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kPemFooter = "-----END CERTIFICATE-----\n";
constexpr std::size_t kPemLine = 64;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Opens the directory itself (never a symlink to one) and checks that no one but the current
// user can place or swap files in it. All later steps go through this descriptor, so the
// directory checked is the directory used. `refusal` opens the text of a refusal.
UniqueFd open_private_dir(const fs::path& dir, const std::string& refusal) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat entry{};
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(dir.c_str(), &entry) == 0 &&
        S_ISLNK(entry.st_mode)) {
      throw std::runtime_error(refusal + ": " + dir.string() + " is a symbolic link");
    }
    if (error == ENOTDIR) {
      throw std::runtime_error(refusal + ": " + dir.string() + " is not a directory");
    }
    throw_errno(error, "cannot open directory " + dir.string());
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    throw_errno(errno, "cannot stat directory " + dir.string());
  }
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error(refusal + ": " + dir.string() + " is not owned by the current user");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(refusal + ": " + dir.string() + " is writable by other users");
  }
  return fd;
}

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write " + what);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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

// Exit code 0: installed; otherwise the tool's error output, or "Failed" when it wrote none.
std::pair<bool, std::string> tool_outcome(const ProcessResult& result) {
  if (result.exit_code == 0) return {true, "Installed"};
  if (!result.err.empty()) return {false, result.err};
  return {false, "Failed"};
}

bool is_executable_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable `name` in a directory of PATH, then of `more`. Empty PATH entries
// (the current directory) are never searched: what runs as the trust-store tool must not
// depend on where the launcher was started.
std::optional<fs::path> find_program(const std::string& name, const std::vector<fs::path>& more) {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(':'), rest.size());
      if (end > 0 && rest[0] == '/') dirs.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  dirs.insert(dirs.end(), more.begin(), more.end());
  for (const fs::path& dir : dirs) {
    if (is_executable_file(dir / name)) return dir / name;
  }
  return std::nullopt;
}

std::string where_looked(const std::vector<fs::path>& more) {
  std::string text = "on PATH";
  for (std::size_t i = 0; i < more.size(); ++i) {
    text += (i + 1 == more.size() ? " or in " : ", in ") + more[i].string();
  }
  return text;
}

// Runs update-ca-certificates so that programs reading the system bundle may trust the CA
// too. As a normal user it cannot write that bundle and fails; that is no failure of the
// installation. Returns the one line that says what became of the system store.
std::string update_system_store(const CertificateServices& services) {
  constexpr const char* kNotUpdated =
      "[Cert] System trust store not updated (the launcher's window trusts the server on its "
      "own): ";
  const std::vector<fs::path>& more = services.system_tool_dirs;
  const std::optional<fs::path> tool = find_program(kUpdateTool, more);
  if (!tool) {
    return kNotUpdated + std::string(kUpdateTool) + " not found " + where_looked(more);
  }
  const ProcessResult result = services.run_process(tool->string(), {}, installer_options());
  if (!result.started) {
    return kNotUpdated + tool->string() + " could not be started" +
           (result.error.empty() ? "" : ": " + result.error);
  }
  if (result.timed_out) return kNotUpdated + timed_out_text(tool->string());
  if (result.exit_code != 0) {
    return kNotUpdated + tool->string() + " failed with status " + std::to_string(result.exit_code);
  }
  return "[Cert] ✅ System trust store updated by " + tool->string();
}

// The temporary name store_private_file gives a stored certificate while it writes it:
// ".ca_<address with underscores>.crt.<writer's pid>.<sequence>.tmp". Group 1 is the pid.
const std::regex& certificate_temp_name() {
  static const std::regex pattern(
      R"(\.ca_\d{1,3}_\d{1,3}_\d{1,3}_\d{1,3}\.crt\.(\d{1,10})\.\d{1,10}\.tmp)");
  return pattern;
}

// True while the process that named a temporary file may still be writing it: this process
// (another worker may be saving right now) or any other live process (another launcher).
bool writer_may_be_alive(const std::string& pid_text) {
  const long long pid = std::stoll(pid_text);
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (static_cast<pid_t>(pid) == ::getpid()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the temporary files that a save cut short (the process killed between creating the
// file and renaming it) left in dir: only regular files of the current user whose name is
// exactly that of a certificate's temporary file and whose writer is gone. Symbolic links are
// never followed; a directory that is not private is left alone (saving into it is refused
// anyway). Best effort: nothing here fails the caller.
void remove_stale_certificate_temps(const fs::path& dir) {
  try {
    const UniqueFd dir_fd = open_private_dir(dir, "not cleaning");
    // The stream owns a descriptor of its own; dir_fd stays open for the removals.
    const int stream_fd = ::dup(dir_fd.get());
    DIR* stream = stream_fd < 0 ? nullptr : ::fdopendir(stream_fd);
    if (stream == nullptr) {
      if (stream_fd >= 0) ::close(stream_fd);
      return;
    }
    std::vector<std::string> stale;
    try {
      while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        std::smatch match;
        if (!std::regex_match(name, match, certificate_temp_name())) continue;
        if (!writer_may_be_alive(match[1].str())) stale.push_back(name);
      }
    } catch (...) {
      ::closedir(stream);
      throw;
    }
    ::closedir(stream);
    for (const std::string& name : stale) {
      struct stat info{};
      if (::fstatat(dir_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
      ::unlinkat(dir_fd.get(), name.c_str(), 0);
    }
  } catch (...) {
    // Best effort: a directory that cannot be read now is refused by the next save anyway.
  }
}
}  // namespace

void store_private_file(const fs::path& dir, const std::string& name, std::string_view data) {
  static std::atomic<unsigned> sequence{0};
  const UniqueFd dir_fd = open_private_dir(dir, "refusing to write " + name);
  const std::string target = (dir / name).string();

  std::string temp_name;
  int temp = -1;
  for (int attempt = 0; attempt < 100 && temp < 0; ++attempt) {
    temp_name = "." + name + "." + std::to_string(::getpid()) + "." +
                std::to_string(sequence.fetch_add(1)) + ".tmp";
    temp = ::openat(dir_fd.get(), temp_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (temp < 0 && errno != EEXIST) break;
  }
  if (temp < 0) throw_errno(errno, "cannot create a temporary file in " + dir.string());

  UniqueFd file(temp);
  try {
    write_all(file.get(), data, target);
    if (::fsync(file.get()) != 0) throw_errno(errno, "cannot flush " + target);
    if (file.close() != 0) throw_errno(errno, "cannot write " + target);
    if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), name.c_str()) != 0) {
      throw_errno(errno, "cannot replace " + target);
    }
  } catch (...) {
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    throw;
  }
  // Makes the rename itself durable; the file is complete either way.
  ::fsync(dir_fd.get());
}

std::optional<std::string> read_private_file(const fs::path& dir, const std::string& name) {
  const std::string target = (dir / name).string();
  struct stat entry{};
  if (::lstat(dir.c_str(), &entry) != 0 && errno == ENOENT) return std::nullopt;
  const UniqueFd dir_fd = open_private_dir(dir, "refusing to read " + name);
  // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
  UniqueFd file(
      ::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    if (error == ELOOP) throw std::runtime_error(target + " is a symbolic link");
    throw_errno(error, "cannot open " + target);
  }
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) throw_errno(errno, "cannot stat " + target);
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(target + " is not a regular file");
  if (static_cast<std::size_t>(info.st_size) > kMaxPrivateFile) {
    throw std::runtime_error(target + " is too large");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + target);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kMaxPrivateFile) throw std::runtime_error(target + " is too large");
  }
  return content;
}

CertificateServices CertificateServices::real() {
  CertificateServices services;
  services.http_get = [](const HttpRequest& request) { return trovela::http_get(request); };
  services.run_process = [](const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options) {
    return trovela::run_process(program, args, options);
  };
  services.os_name = [] { return trovela::os_name(); };
  return services;
}

CertificateManager::CertificateManager(CertificateServices services_in)
    : cert_dir(config::CERT_PATH), trust(CaTrust::from_build()), services(std::move(services_in)) {
  if (::mkdir(cert_dir.c_str(), 0700) == 0) return;
  const int error = errno;
  std::error_code ignored;
  if (error == EEXIST && fs::is_directory(cert_dir, ignored)) {
    remove_stale_certificate_temps(cert_dir);
    return;
  }
  throw fs::filesystem_error("cannot create certificate directory", cert_dir,
                             std::error_code(error, std::generic_category()));
}

std::optional<std::string> CertificateManager::download(const std::string& ip, int port) {
  const std::string url = cert_endpoint_url(ip, port);
  log_line("[Cert] Downloading: " + url);
  const Result<std::optional<std::string>> stored = _fetch(ip, url);
  if (!stored) {
    log_line("[Cert] ❌ Error: " + stored.error());
    return std::nullopt;
  }
  if (*stored) log_line("[Cert] ✅ Saved: " + **stored);
  return *stored;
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
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x30 &&
      static_cast<unsigned char>(data[1]) == 0x82) {
    pem = _to_pem(data);
    data = pem;
  }
  std::string address = ip;
  std::replace(address.begin(), address.end(), '.', '_');
  const std::string name = "ca_" + address + ".crt";
  store_private_file(cert_dir, name, data);
  return (cert_dir / name).string();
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
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::string content((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    if (file.bad()) return false;
    return is_certificate_body(content);
  } catch (...) {
    return false;
  }
}

TrustCheck CertificateManager::check_trust(const std::string& path) {
  TrustCheck check = [&]() -> TrustCheck {
    try {
      std::ifstream file(path, std::ios::binary);
      std::string content;
      if (file)
        content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      if (!file || file.bad()) {
        log_line("[Cert] ❌ Error: cannot read " + path);
        return fail("Invalid certificate");
      }
      return trust.check(content);
    } catch (...) {
      return fail(failure_text(std::current_exception()));
    }
  }();
  if (!check) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return check;
}

std::pair<bool, std::string> CertificateManager::install(const std::string& path) {
  try {
    const std::string os = lower(services.os_name());
    if (os == "windows") return _install_windows(path);
    if (os == "darwin") return _install_macos(path);
    return _install_linux(path);
  } catch (...) {
    return {false, failure_text(std::current_exception())};
  }
}

std::pair<bool, std::string> CertificateManager::_install_windows(const std::string& path) {
  try {
    const ProcessResult result =
        services.run_process("certutil", {"-user", "-addstore", "Root", path}, installer_options());
    if (!result.started || result.timed_out) return {false, "certutil not found"};
    return tool_outcome(result);
  } catch (...) {
    return {false, "certutil not found"};
  }
}

std::pair<bool, std::string> CertificateManager::_install_macos(const std::string& path) {
  try {
    const fs::path keychains = home_dir() / "Library" / "Keychains";
    fs::path keychain = keychains / "login.keychain-db";
    std::error_code ignored;
    if (!fs::exists(keychain, ignored)) keychain = keychains / "login.keychain";
    const ProcessResult result = services.run_process(
        "security", {"add-trusted-cert", "-r", "trustRoot", "-k", keychain.string(), path},
        installer_options());
    if (!result.started) {
      return {false, result.error.empty() ? "security could not be started" : result.error};
    }
    if (result.timed_out) return {false, timed_out_text("security")};
    return tool_outcome(result);
  } catch (...) {
    return {false, failure_text(std::current_exception())};
  }
}

std::pair<bool, std::string> CertificateManager::_install_linux(const std::string& path) {
  try {
    const fs::path source(path);
    const fs::path dir = home_dir() / ".local" / "share" / "ca-certificates";
    fs::create_directories(dir);
    fs::copy_file(source, dir / source.filename(), fs::copy_options::overwrite_existing);
  } catch (...) {
    return {false, failure_text(std::current_exception())};
  }
  // The user's copy is the installation; whatever the system tool does only adds to it.
  std::string line;
  try {
    line = update_system_store(services);
  } catch (...) {
    line = "[Cert] System trust store not updated: " + failure_text(std::current_exception());
  }
  log_line(line);
  return {true, "Installed"};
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
  // A step that fails names its message; a raised failure carries its own text.
  Result<void> steps;
  std::exception_ptr raised;
  try {
    const auto report = [&](int percent, const char* message) {
      on_progress(CertProgress{percent, message});
    };
    steps = [&]() -> Result<void> {
      report(10, "Connecting...");
      report(30, "Downloading...");
      const std::optional<std::string> path = manager.download(ip, port);
      if (!path) return fail("Download failed");
      report(55, "Verifying...");
      if (!manager.verify(*path)) return fail("Invalid certificate");
      const TrustCheck trusted = manager.check_trust(*path);
      if (!trusted) return forward_failure(trusted);
      report(75, "Installing...");
      auto [installed, message] = manager.install(*path);
      if (!installed) return fail(std::move(message));
      // Only an installed CA becomes the one this user trusts from now on. Failing to remember
      // it does not undo the installation: the road goes on, and the next start is a first
      // use again.
      if (const Result<void> remembered = manager.trust.remember(*trusted); !remembered) {
        log_line("[Cert] ❌ " + remembered.error() +
                 ". The CA is installed; the next start takes the server's CA as on first use.");
      }
      report(100, "Complete");
      on_complete(*path);
      return {};
    }();
  } catch (...) {
    raised = std::current_exception();
  }

  if (raised) {
    // A failure of this call is not handled here; it ends the thread.
    on_error(failure_text(raised));
    return;
  }
  if (steps) return;
  try {
    on_error(steps.error());
  } catch (...) {
    on_error(failure_text(std::current_exception()));
  }
}

}  // namespace trovela
