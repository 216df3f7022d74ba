// Helpers of the fault tests and the flap soak: figures of this process from /proc, and the
// certificate bodies the fault programs and tests share (their child processes:
// support/child_process.h).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trovela::test {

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
