// The text of a caught failure, for log lines and error callables.
#pragma once
#include <exception>
#include <string>

namespace trovela {

inline std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace trovela
