// Child processes of the tests on POSIX: posix_spawn into a group of their own, a pipe or a file.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/test_files.h"

extern char** environ;

namespace trovela::test {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env) {
  start(argv, extra_env);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output,
                           const std::vector<std::string>& extra_env)
    : output_(output) {
  start(argv, extra_env);
}

void ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty command line");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string key = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& extra : extra_env) replaced |= extra.rfind(key, 0) == 0;
    if (!replaced) env_text.push_back(text);
  }
  for (const std::string& extra : extra_env) env_text.push_back(extra);
  std::vector<char*> env;
  for (const std::string& entry : env_text) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (output_.empty() && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_.empty()) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_setpgroup(&attributes, 0);
  // Signals ignored by this process stay ignored in a spawned one unless reset here.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  const int error = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (error != 0) {
    pid_ = -1;
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  out_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  stop(std::chrono::seconds(2));
  if (out_fd_ >= 0) ::close(out_fd_);
}

void ChildProcess::reaped(int raw) { status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw); }

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == 0) return true;
  if (done == pid_) {
    reaped(raw);
  } else {
    status_ = -1;  // not our child any more; treat as ended
  }
  return false;
}

std::optional<int> ChildProcess::wait_exit(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Drains the pipe meanwhile, so that a child writing much cannot block on it.
    if (out_fd_ >= 0) {
      read_line(std::chrono::milliseconds(20));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status_;
}

void ChildProcess::stop(Clock::duration grace) {
  if (pid_ <= 0) return;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) kill_and_wait();
  }
  // Whatever the leader started and left behind in its group (a display server) goes too;
  // the group id cannot be reused while any member lives.
  ::kill(-pid_, SIGKILL);
}

int ChildProcess::kill_and_wait() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (done == pid_) {
      reaped(raw);
    } else {
      status_ = -1;
    }
  }
  return *status_;
}

std::string ChildProcess::output() const { return read_file(output_); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      lines_.push_back(line);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = read_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

int run_child(const std::vector<std::string>& argv, Clock::duration timeout,
              const std::filesystem::path& log) {
  ChildProcess child(argv, log.empty() ? std::filesystem::path("/dev/null") : log);
  const std::optional<int> status = child.wait_exit(timeout);
  if (!status) {
    child.stop();
    return -1;
  }
  return *status < 0 ? -1 : *status;
}

}  // namespace trovela::test
