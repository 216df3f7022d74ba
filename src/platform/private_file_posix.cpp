// The private-file store on POSIX: descriptors relative to the checked directory, O_NOFOLLOW,
// mode 0600, fsync before the rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/private_file.h"
#include "platform/private_file_names.h"
#include "platform/unique_fd.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

std::string errno_text(int error, const std::string& what) {
  return what + ": " + std::strerror(error);
}

// Opens the directory itself (never a symlink to one) and checks that no one but the current
// user can place or swap files in it. All later steps go through this descriptor, so the
// directory checked is the directory used. `refusal` opens the text of a refusal.
Result<UniqueFd> open_private_dir(const fs::path& dir, const std::string& refusal) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat entry{};
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(dir.c_str(), &entry) == 0 &&
        S_ISLNK(entry.st_mode)) {
      return fail(refusal + ": " + dir.string() + " is a symbolic link");
    }
    if (error == ENOTDIR) return fail(refusal + ": " + dir.string() + " is not a directory");
    return fail(errno_text(error, "cannot open directory " + dir.string()));
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    return fail(errno_text(errno, "cannot stat directory " + dir.string()));
  }
  if (info.st_uid != ::geteuid()) {
    return fail(refusal + ": " + dir.string() + " is not owned by the current user");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refusal + ": " + dir.string() + " is writable by other users");
  }
  return fd;
}

Result<void> write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno, "cannot write " + what));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// True while the process that named a temporary file may still be writing it: this process
// (another thread may be saving right now) or any other live process (another launcher).
bool writer_may_be_alive(unsigned long long pid) {
  if (pid == 0 || pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  if (static_cast<pid_t>(pid) == ::getpid()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
}  // namespace

Result<void> store_private_file(const fs::path& dir, const std::string& name,
                                std::string_view data) {
  static std::atomic<unsigned> sequence{0};
  const Result<UniqueFd> dir_fd = open_private_dir(dir, "refusing to write " + name);
  if (!dir_fd) return forward_failure(dir_fd);
  const std::string target = (dir / name).string();

  std::string temp_name;
  int temp = -1;
  for (int attempt = 0; attempt < 100 && temp < 0; ++attempt) {
    temp_name =
        private_temp_name(name, static_cast<unsigned long long>(::getpid()), sequence.fetch_add(1));
    temp = ::openat(dir_fd->get(), temp_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (temp < 0 && errno != EEXIST) break;
  }
  if (temp < 0) return fail(errno_text(errno, "cannot create a temporary file in " + dir.string()));

  UniqueFd file(temp);
  Result<void> written = [&]() -> Result<void> {
    if (Result<void> all = write_all(file.get(), data, target); !all) return all;
    if (::fsync(file.get()) != 0) return fail(errno_text(errno, "cannot flush " + target));
    if (file.close() != 0) return fail(errno_text(errno, "cannot write " + target));
    if (::renameat(dir_fd->get(), temp_name.c_str(), dir_fd->get(), name.c_str()) != 0) {
      return fail(errno_text(errno, "cannot replace " + target));
    }
    return {};
  }();
  if (!written) {
    ::unlinkat(dir_fd->get(), temp_name.c_str(), 0);
    return written;
  }
  // Makes the rename itself durable; the file is complete either way.
  ::fsync(dir_fd->get());
  return {};
}

Result<std::optional<std::string>> read_private_file(const fs::path& dir, const std::string& name) {
  const std::string target = (dir / name).string();
  struct stat entry{};
  if (::lstat(dir.c_str(), &entry) != 0 && errno == ENOENT) return std::optional<std::string>{};
  const Result<UniqueFd> dir_fd = open_private_dir(dir, "refusing to read " + name);
  if (!dir_fd) return forward_failure(dir_fd);
  // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
  UniqueFd file(
      ::openat(dir_fd->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::optional<std::string>{};
    if (error == ELOOP) return fail(target + " is a symbolic link");
    return fail(errno_text(error, "cannot open " + target));
  }
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail(errno_text(errno, "cannot stat " + target));
  if (!S_ISREG(info.st_mode)) return fail(target + " is not a regular file");
  if (static_cast<std::size_t>(info.st_size) > kMaxPrivateFile) {
    return fail(target + " is too large");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno, "cannot read " + target));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kMaxPrivateFile) return fail(target + " is too large");
  }
  return std::optional<std::string>{std::move(content)};
}

void remove_stale_private_temps(const fs::path& dir,
                                const std::function<bool(std::string_view name)>& is_ours) {
  const Result<UniqueFd> dir_fd = open_private_dir(dir, "not cleaning");
  // A directory that cannot be read now is refused by the next save anyway.
  if (!dir_fd) return;
  // The stream owns a descriptor of its own; dir_fd stays open for the removals.
  const int stream_fd = ::dup(dir_fd->get());
  DIR* stream = stream_fd < 0 ? nullptr : ::fdopendir(stream_fd);
  if (stream == nullptr) {
    if (stream_fd >= 0) ::close(stream_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(stream)) {
    const std::optional<PrivateTempName> temp = parse_private_temp_name(entry->d_name);
    if (!temp || !is_ours(temp->name) || writer_may_be_alive(temp->pid)) continue;
    stale.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  for (const std::string& name : stale) {
    struct stat info{};
    if (::fstatat(dir_fd->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    ::unlinkat(dir_fd->get(), name.c_str(), 0);
  }
}

Result<bool> remove_private_file(const fs::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(std::strerror(errno));
}

}  // namespace trovela
