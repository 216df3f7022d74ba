/*
 * Implements the child program's platform side with plain POSIX calls straight on the descriptors,
 * so no stdio buffer delays or changes a byte.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "programs/process_child.h"

namespace trovela::child {

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

void write_all(int stream, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A pipe may take only part of the data, so each pass goes on from done.
    ssize_t n = ::write(stream, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(90);
    done += static_cast<std::size_t>(n);
  }
}

std::size_t count_stdin() {
  std::size_t count = 0;
  char buffer[4096];
  for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) count += static_cast<std::size_t>(n);
  return count;
}

void raise_signal(int number) { ::raise(number); }

long leave_orphan(long ms) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // _Exit skips exit handlers and stdio flushing inherited from the parent.
    std::_Exit(0);
  }
  return pid;
}

}  // namespace trovela::child
