// The bridge: the table of its operations, each one call of the controller, and their lookup by
// name.
#include "api.h"

#include <stdexcept>

#include "app.h"
#include "setup_state.h"

namespace trovela {

namespace {

using Record = Api::Record;

Record nothing() { return {}; }

// A command that answers nothing.
template <void (TrovelaApp::*Command)()>
Record answer_nothing(TrovelaApp& app) {
  (app.*Command)();
  return {};
}

// The bridge contract as page script sees it: the names, what each runs, and the answer with
// no controller attached.
constexpr BridgeOperation kBridgeOperations[] = {
    {"retry_setup", answer_nothing<&TrovelaApp::retry_setup>, nothing},
    {"get_setup_state", [](TrovelaApp& app) { return to_json(app.get_setup_state()); },
     [] { return Record::object(); }},
    {"go_home", answer_nothing<&TrovelaApp::go_home>, nothing},
    {"go_back", answer_nothing<&TrovelaApp::go_back>, nothing},
    {"go_forward", answer_nothing<&TrovelaApp::go_forward>, nothing},
    {"refresh", answer_nothing<&TrovelaApp::refresh>, nothing},
    {"toggle_theme", answer_nothing<&TrovelaApp::toggle_theme>, nothing},
    {"minimize", answer_nothing<&TrovelaApp::minimize>, nothing},
    {"close", answer_nothing<&TrovelaApp::close_app>, nothing},
    {"reconnect", answer_nothing<&TrovelaApp::reconnect>, nothing},
    {"get_server_status", [](TrovelaApp& app) { return to_json(app.get_server_status()); },
     [] { return to_json(ServerStatus{"disconnected", ""}); }},
};

}  // namespace

std::span<const BridgeOperation> bridge_operations() { return kBridgeOperations; }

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
