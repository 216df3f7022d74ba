// POSIX child processes: posix_spawnp (PATH lookup, no shell), both output pipes read through
// poll() so that a child filling one pipe while we wait on the other cannot deadlock, and a
// bound on the whole run after which the child's process group is killed and reaped.
//
// Thread contract: run_process may be called from several threads at once. Every descriptor
// is opened close-on-exec, so a child spawned by another thread never inherits our pipe ends
// (which would keep them open and hold this reader until that other child ends).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/failure.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

// POSIX leaves this declaration to the program; glibc repeats it under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace trovela {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int code) { return std::strerror(code); }

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Empty text on success, else the reason.
std::string open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + errno_text(errno);
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return {};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    _actions_ok = posix_spawn_file_actions_init(&_actions) == 0;
    _attr_ok = posix_spawnattr_init(&_attr) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (_actions_ok) posix_spawn_file_actions_destroy(&_actions);
    if (_attr_ok) posix_spawnattr_destroy(&_attr);
  }
  bool ok() const { return _actions_ok && _attr_ok; }
  posix_spawn_file_actions_t* actions() { return &_actions; }
  posix_spawnattr_t* attr() { return &_attr; }

 private:
  posix_spawn_file_actions_t _actions{};
  posix_spawnattr_t _attr{};
  bool _actions_ok = false;
  bool _attr_ok = false;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is available on fd into sink; returns false once the pipe is at end or broken.
bool drain(int fd, std::string& sink) {
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < buffer.size()) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void kill_child(pid_t pid) {
  // The child leads its own process group, so helpers it started go too.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ProcessResult result;
  const bool bounded = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;

  Pipe out_pipe;
  Pipe err_pipe;
  if (options.capture_stdout) result.error = open_pipe(out_pipe);
  if (result.error.empty() && options.capture_stderr) result.error = open_pipe(err_pipe);
  if (!result.error.empty()) return result;

  SpawnSetup setup;
  if (!setup.ok()) {
    result.error = "posix_spawn setup failed";
    return result;
  }
  // dup2 onto 0..2 clears close-on-exec for the child's copies only.
  int rc =
      posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && options.capture_stdout) {
    rc = posix_spawn_file_actions_adddup2(setup.actions(), out_pipe.write_end.get(), STDOUT_FILENO);
  }
  if (rc == 0 && options.capture_stderr) {
    rc = posix_spawn_file_actions_adddup2(setup.actions(), err_pipe.write_end.get(), STDERR_FILENO);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(setup.attr(), 0);
  if (rc == 0) rc = posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETPGROUP);
  if (rc != 0) {
    result.error = "posix_spawn setup failed: " + errno_text(rc);
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec in the child (missing program, no permission) as the return
  // value here, so "cannot be started" never shows up as an exit status of 127.
  rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) {
    result.error = "cannot start " + program + ": " + errno_text(rc);
    return result;
  }
  result.started = true;
  if (options.on_started) {
    try {
      options.on_started(static_cast<unsigned long>(pid));
    } catch (...) {  // the child runs all the same
      log_error("run_process: the start callback failed: " +
                failure_text(std::current_exception()));
    }
  }
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  for (int fd : {out_pipe.read_end.get(), err_pipe.read_end.get()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  std::array<Stream, 2> streams{Stream{&out_pipe.read_end, &result.out},
                                Stream{&err_pipe.read_end, &result.err}};

  int status = 0;
  bool reaped = false;
  for (;;) {
    std::array<pollfd, 2> fds{};
    std::array<Stream*, 2> polled{};
    nfds_t count = 0;
    for (auto& stream : streams) {
      if (stream.fd->get() < 0) continue;
      fds[count] = pollfd{stream.fd->get(), POLLIN, 0};
      polled[count++] = &stream;
    }
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
      } else if (w < 0 && errno != EINTR) {
        result.error = "waitpid: " + errno_text(errno);
        kill_child(pid);
        ::waitpid(pid, &status, 0);
        return result;
      }
    }
    if (reaped) {
      // The child is gone; take what it left in the pipes but do not wait for anything it
      // started, which may still hold the write ends.
      for (nfds_t i = 0; i < count; ++i) drain(polled[i]->fd->get(), *polled[i]->sink);
      break;
    }
    if (bounded && Clock::now() >= deadline) {
      kill_child(pid);
      ::waitpid(pid, &status, 0);
      result.timed_out = true;
      result.exit_code = 128 + SIGKILL;
      result.error = "timed out after " + std::to_string(options.timeout.count()) + " ms";
      return result;
    }
    // Wake at least every 20 ms to notice the child's end when no pipe is captured (or both
    // are already at end) and to keep to the bound.
    int wait_ms = 20;
    if (bounded) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < wait_ms) wait_ms = static_cast<int>(left < 0 ? 0 : left);
    }
    int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      result.error = "poll: " + errno_text(errno);
      kill_child(pid);
      ::waitpid(pid, &status, 0);
      return result;
    }
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (!drain(fds[i].fd, *polled[i]->sink)) polled[i]->fd->reset();
    }
  }
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace trovela
