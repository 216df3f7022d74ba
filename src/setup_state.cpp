// The setup and status records as the pages receive them.
#include "setup_state.h"

namespace trovela {
namespace {

using nlohmann::json;

// A JSON string literal with every character outside ASCII as a \u escape (nlohmann writes
// pairs of them outside the BMP) and every byte that is not valid UTF-8 as \ufffd, so that
// text from the network or a tool's output can never make the page script invalid.
std::string json_string(const std::string& text) {
  return json(text).dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

// The same text as valid UTF-8, for records that the shell serialises later: one bad byte
// there would make the whole bridge answer fail. Parsing our own writer's output cannot fail.
std::string valid_utf8(const std::string& text) {
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

}  // namespace

const char* step_word(SetupStep step) {
  switch (step) {
    case SetupStep::IDLE:
      return "idle";
    case SetupStep::DISCOVERING:
      return "discovering";
    case SetupStep::DOWNLOADING:
      return "downloading";
    case SetupStep::INSTALLING:
      return "installing";
    case SetupStep::LAUNCHING:
      return "launching";
    case SetupStep::COMPLETE:
      return "complete";
    case SetupStep::ERROR:
      return "error";
  }
  return "idle";
}

std::string to_json_text(const SetupState& state) {
  std::string text = "{\"step\": ";
  text += json_string(state.step);
  text += ", \"progress\": ";
  text += std::to_string(state.progress);
  text += ", \"message\": ";
  text += json_string(state.message);
  text += ", \"error\": ";
  text += json_string(state.error);
  text += ", \"serverIp\": ";
  text += json_string(state.serverIp);
  text += "}";
  return text;
}

nlohmann::ordered_json to_json(const SetupState& state) {
  return nlohmann::ordered_json{{"step", valid_utf8(state.step)},
                                {"progress", state.progress},
                                {"message", valid_utf8(state.message)},
                                {"error", valid_utf8(state.error)},
                                {"serverIp", valid_utf8(state.serverIp)}};
}

nlohmann::ordered_json to_json(const ServerStatus& status) {
  return nlohmann::ordered_json{{"status", valid_utf8(status.status)},
                                {"ip", valid_utf8(status.ip)}};
}

}  // namespace trovela
