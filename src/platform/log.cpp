// The logging helper: whole lines under one lock, flushed at once.
#include "platform/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log_file.h"

namespace trovela {
namespace {
// Leaked on purpose: background threads may still log while the process exits.
std::mutex& output_mutex() {
  // Initialised exactly once, even when several threads make the first call together.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Set once by log_to_file; read and written under output_mutex. Leaked like the mutex.
LogFile* g_log_file = nullptr;

void write_locked(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(output_mutex());
  if (g_log_file != nullptr) {
    g_log_file->write(text);
    return;
  }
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
  // Emptiness is tested first because back() needs a character; text already ending in a line
  // break gains no second one.
  if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
  write_locked(stderr, whole);
}

void log_raw(std::string_view text) { write_locked(stdout, text); }

void log_to_file(const std::filesystem::path& file, std::uintmax_t max_bytes) {
  auto opened = std::make_unique<LogFile>(file, max_bytes);
  std::lock_guard lock(output_mutex());
  delete g_log_file;
  g_log_file = opened.release();
}

}  // namespace trovela
