// The bridge's lookup of an operation by name; the operations themselves are the controller's
// table (bridge_operations in app.cpp).
#include "api.h"

#include <stdexcept>

namespace trovela {

void Api::set_app(TrovelaApp* app) { _app = app; }

std::vector<std::string> Api::operation_names() const {
  std::vector<std::string> names;
  for (const BridgeOperation& operation : bridge_operations()) names.emplace_back(operation.name);
  return names;
}

Api::Record Api::call(const std::string& name) {
  for (const BridgeOperation& operation : bridge_operations()) {
    if (name != operation.name) continue;
    // No log line and no catch of its own: a failing window operation passes out to the shell.
    return _app ? operation.run(*_app) : operation.unattached();
  }
  throw std::invalid_argument("unknown bridge operation: " + name);
}

}  // namespace trovela
