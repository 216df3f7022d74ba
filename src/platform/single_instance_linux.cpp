// The session's one launcher on Linux: flock on a lock file, and a Unix stream socket
// beside it whose peer must be the same user (SO_PEERCRED).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/dirs.h"
#include "platform/log.h"
#include "platform/shared_temp_posix.h"
#include "platform/single_instance.h"
#include "platform/unique_fd.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "trovela.lock";
constexpr const char* kSocketName = "trovela.sock";
// How long the listener waits for a connected peer's request before it drops the peer.
constexpr int kRequestTimeoutMs = 1000;

std::string errno_text(const char* step) {
  return std::string(step) + ": " + std::system_category().message(errno);
}

bool socket_address(const fs::path& path, sockaddr_un& address, std::string& why) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    why = "socket path too long: " + text;
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// A listening socket at path, replacing whatever file a dead launcher left there. Only the
// holder of the lock calls this, so no running launcher's socket is ever removed.
UniqueFd bind_listener(const fs::path& path, std::string& why) {
  sockaddr_un address;
  if (!socket_address(path, address, why)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    why = errno_text("remove stale socket");
    return {};
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    why = errno_text("socket");
    return {};
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 4) != 0) {
    why = errno_text("listen");
    return {};
  }
  return fd;
}

// Waits for fd to become ready for `events` until the deadline; false on time-out or failure.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads until `limit` bytes arrived, the peer stopped sending, or the deadline passed.
std::string read_some(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string text;
  char buffer[16];
  while (text.size() < limit && wait_ready(fd, POLLIN, deadline)) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, limit - text.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The later start's side: connect (the holder may still be setting its socket up), send the
// request, read the answer.
bool ask_to_show(const fs::path& path, double timeout, std::string& why) {
  sockaddr_un address;
  if (!socket_address(path, address, why)) return false;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  UniqueFd fd;
  for (;;) {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      why = errno_text("socket");
      return false;
    }
    // A listener whose backlog is full would hold connect() without this bound.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout);
    limit.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(limit.tv_sec)) * 1e6);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    why = errno_text("connect");
    const bool not_yet = errno == ENOENT || errno == ECONNREFUSED;
    fd.reset();
    if (!not_yet || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool shown = false;
  // The end of the request tells the listener that nothing more comes.
  if (!send_all(fd.get(), kShowRequest) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    why = errno_text("send");
  } else if (read_some(fd.get(), kShowAnswer.size(), deadline) == kShowAnswer) {
    shown = true;
  } else {
    why = "no answer from the running launcher";
  }
  return shown;
}

// The peer's user, or -1 when the kernel cannot tell it.
long peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  return static_cast<long>(credentials.uid);
}

}  // namespace

struct InstanceLock::Handles {
  UniqueFd lock_fd;
  UniqueFd listen_fd;
  UniqueFd wake_read;
  UniqueFd wake_write;  // the destructor writes to it to end the listener
  fs::path socket_path;
};

InstanceLock::InstanceLock(std::unique_ptr<Handles> handles) : _handles(std::move(handles)) {}

bool InstanceLock::listening() const { return _handles->listen_fd.valid(); }

InstanceLock::~InstanceLock() {
  if (_listener.joinable()) {
    const char stop = 1;
    while (::write(_handles->wake_write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    _listener.join();
  }
  _handles->wake_read.reset();
  _handles->wake_write.reset();
  if (_handles->listen_fd.valid()) {
    ::unlink(_handles->socket_path.c_str());  // still ours: the lock is held until the line below
    _handles->listen_fd.reset();
  }
  _handles->lock_fd.reset();
}

void InstanceLock::listen(std::function<void()> on_show) {
  if (!_handles->listen_fd.valid() || _listener.joinable()) return;
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    log_error("[App] cannot answer show requests: " + errno_text("pipe"));
    return;
  }
  _handles->wake_read.reset(wake[0]);
  _handles->wake_write.reset(wake[1]);
  _listener = std::thread([this, on_show = std::move(on_show)] { serve(on_show); });
}

void InstanceLock::serve(const std::function<void()>& on_show) {
  for (;;) {
    pollfd entries[2] = {{_handles->listen_fd.get(), POLLIN, 0},
                         {_handles->wake_read.get(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_error("[App] show requests no longer answered: " + errno_text("poll"));
      return;
    }
    if (entries[1].revents != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    UniqueFd peer(::accept4(_handles->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) continue;
    const long uid = peer_uid(peer.get());
    if (uid != static_cast<long>(::geteuid())) {
      log_line("[App] Refused a show request from another user (uid " + std::to_string(uid) + ")");
      continue;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    // One byte past the request tells a longer message from the request itself.
    const bool asked = read_some(peer.get(), kShowRequest.size() + 1, deadline) == kShowRequest;
    if (asked) send_all(peer.get(), kShowAnswer);
    peer.reset();
    if (asked) show(on_show);
  }
}

Result<fs::path> instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0) {
    if (private_dir_fault(runtime).empty()) return fs::path(runtime);
  }
  return own_dir_in_shared_temp(user_temp_dir(), "trovela-" + std::to_string(::geteuid()));
}

std::string instance_channel(const fs::path& dir) { return (dir / kSocketName).string(); }

InstanceClaim claim_instance(const fs::path& dir, double answer_timeout) {
  InstanceClaim claim;
  const fs::path lock_path = dir / kLockName;
  const fs::path socket_path = dir / kSocketName;
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) {
    claim.error = errno_text(lock_path.c_str());
    return claim;
  }
  int locked = -1;
  while ((locked = ::flock(lock_fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) {
    claim.kind = InstanceClaim::Kind::first;
    auto handles = std::make_unique<InstanceLock::Handles>();
    handles->lock_fd = std::move(lock_fd);
    handles->listen_fd = bind_listener(socket_path, claim.error);
    handles->socket_path = socket_path;
    claim.lock = std::make_unique<InstanceLock>(std::move(handles));
    return claim;
  }
  const bool held = errno == EWOULDBLOCK;
  claim.error = errno_text("flock");
  lock_fd.reset();
  if (!held) return claim;
  claim.kind = InstanceClaim::Kind::other_running;
  claim.error.clear();
  claim.shown = ask_to_show(socket_path, answer_timeout, claim.error);
  return claim;
}

}  // namespace trovela
