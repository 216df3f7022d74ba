// Programs a test starts: each in a process group of its own, so that it ends together with
// whatever it started (a display, a window manager) and nothing else, and by its id alone.
// Its output goes to a file, or comes back to the test line by line through a pipe.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trovela::test {

class ChildProcess {
 public:
  // argv[0] is looked up on PATH; no shell. Standard input is /dev/null; extra_env
  // ("NAME=value" each) is added to this process's environment, replacing the same names.
  // Throws std::runtime_error when it cannot start.
  //
  // Standard output on a pipe to the test (read_line); standard error stays the test's.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extra_env = {});
  // Standard output and error appended to the file `output`.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output,
               const std::vector<std::string>& extra_env = {});
  // Ends the group (stop) if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True while the child has not been reaped; reaps it when it has ended.
  bool running();
  // Waits for the child's end (draining its pipe meanwhile); its exit status, -(signal) when a
  // signal ended it, or nothing when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::steady_clock::duration timeout);
  // SIGTERM to the group, then SIGKILL after `grace`; returns once the child is reaped.
  // Whatever is left in the group goes too. Safe to call twice.
  void stop(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));
  // SIGKILL to the group at once, then reaps it; its status as wait_exit gives it.
  int kill_and_wait();

  // The file output: its path and what it holds so far.
  const std::filesystem::path& output_path() const { return output_; }
  std::string output() const;

  // The pipe output: the next whole line (without the line feed), or nothing when the deadline
  // passed or the output ended first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines until one starts with prefix; that line, or nothing (deadline or end).
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);
  void reaped(int raw);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
  int out_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

// Runs argv to its end (bounded by timeout; the group is ended after it) with its output
// appended to `log`, or discarded when log is empty. The exit status, or -1 when it did not
// end normally.
int run_child(const std::vector<std::string>& argv,
              std::chrono::steady_clock::duration timeout = std::chrono::seconds(30),
              const std::filesystem::path& log = {});

}  // namespace trovela::test
