// The SetupState writer: for any texts and progress, what it writes is pure ASCII, one JSON
// object with the five members in their order, and reads back to the same values, where each
// text may differ from its input only by bytes that are not UTF-8, each ill-formed part
// becoming one U+FFFD. The bridge record must carry the same texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "setup_state.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using trovela::fuzz::check;
using trovela::fuzz::replace_bad_utf8;

bool holds_text(const ordered_json& object, const char* key, const std::string& input) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         it->get_ref<const std::string&>() == replace_bad_utf8(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  trovela::SetupState state;
  state.progress = in.ConsumeIntegral<int>();
  state.step = in.ConsumeRandomLengthString(256);
  state.message = in.ConsumeRandomLengthString(1024);
  state.error = in.ConsumeRandomLengthString(1024);
  state.serverIp = in.ConsumeRemainingBytesAsString();

  const std::string text = trovela::to_json_text(state);
  check(trovela::fuzz::is_ascii(text), "the JSON text is pure ASCII");
  const ordered_json parsed = ordered_json::parse(text, nullptr, false);
  check(!parsed.is_discarded(), "the JSON text parses");
  check(parsed.is_object() && parsed.size() == 5, "one object of five members");
  const char* const keys[] = {"step", "progress", "message", "error", "serverIp"};
  std::size_t index = 0;
  for (const auto& member : parsed.items()) {
    check(member.key() == keys[index++], "the members stand in their order");
  }
  const auto progress = parsed.find("progress");
  check(progress->is_number_integer() && progress->get<long long>() == state.progress,
        "progress reads back as the same integer");
  check(holds_text(parsed, "step", state.step), "step reads back");
  check(holds_text(parsed, "message", state.message), "message reads back");
  check(holds_text(parsed, "error", state.error), "error reads back");
  check(holds_text(parsed, "serverIp", state.serverIp), "serverIp reads back");

  // The bridge record: the same texts, and always writable by the shell.
  const json record = trovela::to_json(state);
  check(record.at("message") == replace_bad_utf8(state.message), "the record's message");
  check(record.at("serverIp") == replace_bad_utf8(state.serverIp), "the record's serverIp");
  check(record.at("progress") == state.progress, "the record's progress");
  (void)record.dump();  // throws (and so crashes the run) on a text that is not UTF-8
  return 0;
}
