// The logging helper: whole lines under one lock, flushed at once.
#include "platform/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace trovela {
namespace {
// Leaked on purpose: background threads may still log while the process exits.
std::mutex& output_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

void write_locked(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void log_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  write_locked(stdout, whole);
}

void log_error(std::string_view text) {
  std::string whole(text);
  if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
  write_locked(stderr, whole);
}

void log_raw(std::string_view text) { write_locked(stdout, text); }

}  // namespace trovela
