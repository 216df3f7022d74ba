// A log file that never outgrows its bound: when a line would take it past `max_bytes`, the file
// becomes "<name>.1" (replacing the one before) and a new file starts, so at most the current
// file and the previous one are kept. Used where a program has no standard output to write to
// (a Windows program started from the Start menu or with the session).
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace trovela {

class LogFile {
 public:
  LogFile(std::filesystem::path file, std::uintmax_t max_bytes);

  // Appends text as it is (UTF-8) and flushes it. Not thread-safe: the log's lock guards it.
  // A file that cannot be written loses the text, never the program.
  void write(std::string_view text);

  const std::filesystem::path& path() const { return _file; }
  // "<name>.1": the previous file.
  std::filesystem::path previous_path() const;

 private:
  void open();
  void rotate();

  std::filesystem::path _file;
  std::uintmax_t _max_bytes;
  std::uintmax_t _size = 0;
  std::ofstream _stream;
};

// From now on log_line, log_error and log_raw write to `file` (bounded as above) instead of
// standard output and standard error.
void log_to_file(const std::filesystem::path& file, std::uintmax_t max_bytes);

}  // namespace trovela
