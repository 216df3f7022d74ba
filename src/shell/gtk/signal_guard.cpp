// The line a guarded callback leaves when its body throws.
#include "shell/gtk/signal_guard.h"

#include <exception>
#include <string>

#include "platform/log.h"

namespace trovela::gtk {

void report_callback_failure(const char* where) noexcept {
  try {
    std::string line = std::string("[App] ") + where + " failed";
    try {
      throw;
    } catch (const std::exception& e) {
      line += std::string(": ") + e.what();
    } catch (...) {
    }
    log_error(line);
  } catch (...) {
    // Not even the line could be written (no memory): the callback still returns.
  }
}

}  // namespace trovela::gtk
