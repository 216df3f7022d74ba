// Runs a child process by program name (looked up on PATH) with an argument list and no
// shell, captures its output without deadlock and waits for it, with a bound so that a hung
// tool cannot hold its caller forever.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trovela {

struct ProcessResult {
  bool started = false;    // false: the program could not be found or started
  bool timed_out = false;  // true: the bound passed; the child was killed
  int exit_code = -1;      // valid when started and not timed out; 128+signal when killed
                           // (Windows: 137 at the bound, as for SIGKILL)
  std::string out;         // captured standard output (when asked for)
  std::string err;         // captured standard error (when asked for)
  std::string error;       // why it could not be started, or why the wait failed
};

struct ProcessOptions {
  bool capture_stdout = true;  // false: the child's stdout goes to ours
  bool capture_stderr = true;  // false: the child's stderr goes to ours
  // Windows: STARTF_USESHOWWINDOW with show state 0 and CREATE_NO_WINDOW. Ignored elsewhere.
  bool hidden_window = true;
  // Bound on the whole run; the child (and its process group, or its job object on Windows) is
  // killed when it passes. Zero or less: no bound. Standard input is always /dev/null (NUL).
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Called on the calling thread with the child's process id once the child exists (Windows:
  // before its first instruction runs), so that the caller can grant it something, such as the
  // right to take the foreground, before it needs it. A failure it raises is ignored.
  std::function<void(unsigned long process_id)> on_started;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace trovela
