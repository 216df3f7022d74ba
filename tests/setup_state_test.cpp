#include "setup_state.h"

#include <gtest/gtest.h>

#include <string>

namespace trovela {
namespace {

using nlohmann::json;

TEST(SetupStepTest, EveryStepHasItsPageWord) {
  const std::pair<SetupStep, const char*> cases[] = {
      {SetupStep::IDLE, "idle"},
      {SetupStep::DISCOVERING, "discovering"},
      {SetupStep::DOWNLOADING, "downloading"},
      {SetupStep::INSTALLING, "installing"},
      {SetupStep::LAUNCHING, "launching"},
      {SetupStep::COMPLETE, "complete"},
      {SetupStep::ERROR, "error"},
  };
  for (const auto& [step, word] : cases) {
    SCOPED_TRACE(word);
    EXPECT_STREQ(step_word(step), word);
  }
}

TEST(SetupStateJsonTest, FirstUpdateHasTheExactTextForm) {
  EXPECT_EQ(to_json_text({"discovering", 0, "Scanning network...", "", ""}),
            R"({"step": "discovering", "progress": 0, "message": "Scanning network...", )"
            R"("error": "", "serverIp": ""})");
  EXPECT_EQ(to_json_text({"complete", 100, "Ready!", "", "192.168.77.10"}),
            R"({"step": "complete", "progress": 100, "message": "Ready!", "error": "", )"
            R"("serverIp": "192.168.77.10"})");
}

// Texts reach page script inside a script text, so everything outside ASCII is escaped and
// bytes that are not UTF-8 must still give valid JSON.
TEST(SetupStateJsonTest, TextsAreEscapedToAsciiAndStayValidJson) {
  struct Case {
    const char* name;
    std::string input;
    std::string escaped;  // the JSON string literal written for it
    std::string decoded;  // what a JSON reader gets back
  };
  const Case cases[] = {
      {"quote and backslash", "say \"hi\" \\ now", R"("say \"hi\" \\ now")", "say \"hi\" \\ now"},
      {"control characters", "a\nb\tc\x01", R"("a\nb\tc\u0001")", "a\nb\tc\x01"},
      {"latin", "caf\xc3\xa9", R"("caf\u00e9")", "caf\xc3\xa9"},
      {"line separator", "x\xe2\x80\xa8y", R"("x\u2028y")", "x\xe2\x80\xa8y"},
      {"outside the BMP", "\xf0\x9f\x9b\x92", R"("\ud83d\uded2")", "\xf0\x9f\x9b\x92"},
      {"stray byte",
       "bad\xff"
       "byte",
       R"("bad\ufffdbyte")",
       "bad\xef\xbf\xbd"
       "byte"},
      {"truncated sequence", "end\xe2\x82", R"("end\ufffd")", "end\xef\xbf\xbd"},
      {"script close", "</script>'", R"("</script>'")", "</script>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = to_json_text({"error", 0, "", c.input, ""});
    EXPECT_EQ(text, R"({"step": "error", "progress": 0, "message": "", "error": )" + c.escaped +
                        R"(, "serverIp": ""})");
    for (const unsigned char byte : text) EXPECT_LT(byte, 0x80);
    const json parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed.at("error"), c.decoded);

    // The bridge record carries the same decoded text, so the shell can always write it.
    const json record = to_json(SetupState{"error", 0, "", c.input, ""});
    EXPECT_EQ(record.at("error"), c.decoded);
    EXPECT_NO_THROW((void)record.dump());
  }
}

// Page script sees the members in the order written here, not sorted by name.
TEST(SetupStateJsonTest, BridgeRecordsCarryTheMembersInOrderWithTheirTypes) {
  const auto state = to_json(SetupState{"installing", 55, "Verifying...", "", "10.0.0.7"});
  EXPECT_EQ(state.dump(),
            R"({"step":"installing","progress":55,"message":"Verifying...","error":"",)"
            R"("serverIp":"10.0.0.7"})");
  EXPECT_TRUE(state.at("progress").is_number_integer());

  EXPECT_EQ(to_json(ServerStatus{"connected", "10.0.0.7"}).dump(),
            R"({"status":"connected","ip":"10.0.0.7"})");
}

}  // namespace
}  // namespace trovela
