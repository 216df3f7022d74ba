#include "faults/fault_support.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace trovela::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
long status_field_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon demands the whole field name; stol skips the padding and stops before the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::size_t count_entries(const char* dir) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}
}  // namespace

ProcessFigures process_figures() {
  ProcessFigures figures;
  figures.rss_kib = status_field_kib("VmRSS");
  figures.hwm_kib = status_field_kib("VmHWM");
  // The iterator's own descriptor is among those counted; it is there on every count alike.
  figures.fds = count_entries("/proc/self/fd");
  figures.threads = count_entries("/proc/self/task");
  return figures;
}

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 makes the kernel reset VmHWM to the current resident size.
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::string pem_body(std::size_t size, char tag) {
  const std::string header = "-----BEGIN CERTIFICATE-----\n";
  const std::string footer = "-----END CERTIFICATE-----\n";
  std::string body = header;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t n = 0;
  // Whole lines only, at least one: size 2000 gives 28 + 29 * 65 + 26 = 1939 bytes, and a tiny
  // size still gives 119.
  while (body.size() + 65 + footer.size() <= size || body.size() == header.size()) {
    std::string line(64, tag);
    for (std::size_t i = 1; i < line.size(); ++i) line[i] = alphabet[(n * 7 + i) % 64];
    body += line + "\n";
    ++n;
  }
  return body + footer;
}

// An empty prefix matches every entry; a directory that cannot be opened gives an empty list. The
// order is unspecified.
std::vector<std::string> entries_starting_with(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace trovela::test
