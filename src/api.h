// Api: the script bridge object. Page script calls its operations by name; each forwards to
// one operation of the controller.
#pragma once
#include <string>
#include <vector>

#include "shell/window_shell.h"

namespace trovela {

class TrovelaApp;

class Api : public Bridge {
 public:
  Api() = default;
  void set_app(TrovelaApp* app);

  void retry_setup();
  nlohmann::json get_setup_state();  // an empty record with no controller attached
  void go_home();
  void go_back();
  void go_forward();
  void refresh();
  void toggle_theme();
  void minimize();
  void close();
  void reconnect();
  nlohmann::json get_server_status();  // status "disconnected", ip "" with no controller

  // Bridge
  std::vector<std::string> operation_names() const override;
  nlohmann::json call(const std::string& name) override;

 private:
  // Set once by the controller's constructor, before any thread exists; not owned.
  TrovelaApp* _app = nullptr;
};

}  // namespace trovela
