// Api: the script bridge object. Page script calls its operations by name; each forwards to
// one operation of the controller. The operations are one table, bridge_operations(); this
// header only declares the controller, so the controller may hold its bridge.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "shell/window_shell.h"

namespace trovela {

class TrovelaApp;

class Api : public Bridge {
 public:
  Api() = default;
  void set_app(TrovelaApp* app);

  // The records keep their members in order: step, progress, message, error, serverIp; and
  // status, ip.
  using Record = nlohmann::ordered_json;

  // Bridge: the answer of the operation called `name` (null for nothing), members in order;
  // throws std::invalid_argument for a name that is not an operation. The shell hands the
  // record on in its own member order.
  std::vector<std::string> operation_names() const override;
  Record call(const std::string& name) override;

 private:
  // Set once by the controller's constructor, before any thread exists; not owned.
  TrovelaApp* _app = nullptr;
};

// One operation that page script may call: its name, what it runs on the controller, and its
// answer while no controller is attached.
struct BridgeOperation {
  const char* name;
  Api::Record (*run)(TrovelaApp& app);
  Api::Record (*unattached)();
};

// Every bridge operation, once.
std::span<const BridgeOperation> bridge_operations();

}  // namespace trovela
