// The setup step, the state record the setup page receives, and the server status record.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace trovela {

enum class SetupStep { IDLE, DISCOVERING, DOWNLOADING, INSTALLING, LAUNCHING, COMPLETE, ERROR };

// The word pages see: "idle", "discovering", ...
const char* step_word(SetupStep step);

struct SetupState {
  std::string step;
  int progress = 0;
  std::string message;
  std::string error;
  std::string serverIp;
};

struct ServerStatus {
  std::string status;
  std::string ip;
};

// One JSON object, members in order, ", " and ": " as separators, progress as an integer and
// every character outside ASCII as a \u escape (a pair of them outside the BMP).
std::string to_json_text(const SetupState& state);
// The bridge records, members in the order above (step, progress, message, error, serverIp;
// status, ip), texts made valid UTF-8.
nlohmann::ordered_json to_json(const SetupState& state);
nlohmann::ordered_json to_json(const ServerStatus& status);

}  // namespace trovela
