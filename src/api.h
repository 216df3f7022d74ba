// Api: the script bridge object. Page script calls its operations by name; each forwards to
// one operation of the controller.
#pragma once
#include <string>
#include <utility>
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

  void retry_setup();
  Record get_setup_state();  // an empty record with no controller attached
  void go_home();
  void go_back();
  void go_forward();
  void refresh();
  void toggle_theme();
  void minimize();
  void close();
  void reconnect();
  Record get_server_status();  // status "disconnected", ip "" with no controller

  // The answer of the operation called `name` (null for nothing), members in order; throws
  // std::invalid_argument for a name that is not an operation.
  Record answer(const std::string& name);

  // Bridge. The shell hands the record on in its own member order.
  std::vector<std::string> operation_names() const override;
  Record call(const std::string& name) override;

 private:
  // Set once by the controller's constructor, before any thread exists; not owned.
  TrovelaApp* _app = nullptr;
};

}  // namespace trovela
