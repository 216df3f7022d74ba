// Helpers of the fault tests and the flap soak: child processes with a line-read pipe, figures
// of this process from /proc, and the certificate bodies the fault programs and tests share.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trovela::test {

// A program started with its standard output on a pipe to us (standard error stays ours).
// The destructor kills it (SIGKILL, by its pid) and reaps it if it is still there.
class ChildProcess {
 public:
  // argv[0] is a path; no shell. Throws std::runtime_error when it cannot start.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next whole line of its output (without the line feed), or nothing when the deadline
  // passed or the output ended first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines until one starts with prefix; that line, or nothing (deadline or end).
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // SIGKILL, then waits for it; its wait status. Safe to call twice.
  int kill_and_wait();
  // Waits up to timeout for it to end by itself; its wait status, or nothing.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  bool reaped_ = false;
  int status_ = 0;
};

// Figures of the calling process.
struct ProcessFigures {
  long rss_kib = 0;
  long hwm_kib = 0;
  std::size_t fds = 0;
  std::size_t threads = 0;
};
ProcessFigures process_figures();
// Resets the peak resident size (VmHWM) to the current one; false when the kernel refuses.
bool reset_peak_rss();

// A PEM text of about `size` bytes (header, lines of Base64 characters, footer) whose lines
// carry `tag`, so that bodies of different tests are told apart.
std::string pem_body(std::size_t size, char tag = 'A');

// Directory entries whose names start with prefix (nothing followed).
std::vector<std::string> entries_starting_with(const std::filesystem::path& dir,
                                               const std::string& prefix);

}  // namespace trovela::test
