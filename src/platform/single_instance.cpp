// What the session's one launcher does the same way on every platform once a later start's
// request has been answered (the lock and the channel are in single_instance_linux.cpp and
// single_instance_windows.cpp).
#include <exception>
#include <string>

#include "platform/log.h"
#include "platform/single_instance.h"

namespace trovela {

void InstanceLock::show(const std::function<void()>& on_show) {
  try {
    on_show();
  } catch (const std::exception& error) {
    log_error(std::string("[App] showing the window failed: ") + error.what());
  } catch (...) {
    log_error("[App] showing the window failed");
  }
}

}  // namespace trovela
