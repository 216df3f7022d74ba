// The bounded log file (see log_file.h); log.cpp hands it every line once log_to_file ran.
#include "platform/log_file.h"

#include <system_error>
#include <utility>

namespace trovela {
namespace fs = std::filesystem;

LogFile::LogFile(fs::path file, std::uintmax_t max_bytes)
    : _file(std::move(file)), _max_bytes(max_bytes) {
  open();
}

fs::path LogFile::previous_path() const {
  fs::path previous = _file;
  previous += ".1";
  return previous;
}

void LogFile::open() {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(_file, error);
  _size = error ? 0 : size;
  _stream.open(_file, std::ios::binary | std::ios::app);
}

void LogFile::rotate() {
  _stream.close();
  std::error_code ignored;
  fs::remove(previous_path(), ignored);
  fs::rename(_file, previous_path(), ignored);
  // Should the rename fail (the file open elsewhere), the file starts over rather than grow.
  if (fs::exists(_file, ignored)) fs::resize_file(_file, 0, ignored);
  open();
}

void LogFile::write(std::string_view text) {
  if (_size > 0 && _size + text.size() > _max_bytes) rotate();
  if (!_stream.is_open()) return;
  _stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  _stream.flush();
  if (_stream) {
    _size += text.size();
  } else {
    _stream.clear();
  }
}

}  // namespace trovela
