// UniqueFd: the one owner of a POSIX file descriptor (socket, pipe end, file, directory).
// Closes on every path out of its scope; a failure while closing there is of no interest,
// and callers that must know (a file just written) call close() themselves.
#pragma once
#include <unistd.h>

#include <utility>

namespace trovela {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other._fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }

  // Closes the descriptor held, if any, and takes `fd` in its place.
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }

  // Closes now and returns close()'s result (a failed close can mean lost data).
  int close() { return ::close(std::exchange(_fd, -1)); }

 private:
  int _fd = -1;
};

}  // namespace trovela
