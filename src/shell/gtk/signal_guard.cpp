// The line a guarded callback leaves when its body throws.
#include "shell/gtk/signal_guard.h"

#include <exception>
#include <string>

#include "platform/log.h"

namespace trovela::gtk {

void report_callback_failure(const char* where) noexcept {
  try {
    const std::string head = std::string("[App] ") + where + " failed";
    try {
      throw;
    } catch (const std::exception& e) {
      log_error(head + ": " + e.what());
    } catch (...) {
      log_error(head);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the log itself failed; nothing is left to tell
  }
}

}  // namespace trovela::gtk
