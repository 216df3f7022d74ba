// UniqueHandle: the one owner of a Windows kernel handle (file, pipe, event, mutex, process,
// thread, job, token), as UniqueFd is of a POSIX descriptor. Both null and INVALID_HANDLE_VALUE
// mean "none". Closes on every path out of its scope; callers that must know whether the close
// worked (a file just written) call close() themselves.
#pragma once
#include <windows.h>

#include <utility>

namespace trovela::win {

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = nullptr) : _handle(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : _handle(std::exchange(other._handle, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other._handle, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return _handle; }
  bool valid() const { return _handle != nullptr && _handle != INVALID_HANDLE_VALUE; }

  // Closes the handle held, if any, and takes `handle` in its place.
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(_handle);
    _handle = handle;
  }

  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(_handle, nullptr); }

  // Closes now; false when CloseHandle failed (or there was nothing to close).
  bool close() {
    const HANDLE handle = release();
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::CloseHandle(handle) != 0;
  }

 private:
  HANDLE _handle;
};

}  // namespace trovela::win
