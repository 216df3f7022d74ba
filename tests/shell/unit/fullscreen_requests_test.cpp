// When a full-screen request goes to the desktop, which report the window takes as its state, and
// when an overtaken request goes once more: on a desktop that takes requests in order (X11) and on
// one where a request must wait for the frame that applies the last answer (Wayland).
#include "shell/gtk/fullscreen_requests.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace trovela::gtk {
namespace {

// Runs a script of steps against the rules and writes down what reached the desktop:
//   "on" / "off"      the owner asks for full screen / a normal window
//   "is-on" / "is-off" the desktop reports full screen / a normal window
//   "frame"           the frame that applies the last report is out
// Each request sent is written "send-on" / "send-off"; each report the window did not take as
// its state, "overtaken" (after what the report itself sent).
std::string run(const std::string& script, bool frames_awaited, bool* final_state) {
  std::ostringstream seen;
  FullscreenRequests rules(
      {[&](bool on) { seen << (on ? "send-on " : "send-off "); }, [&] { return frames_awaited; }});
  std::istringstream steps(script);
  std::string step;
  while (steps >> step) {
    if (step == "on" || step == "off") {
      rules.request(step == "on");
    } else if (step == "is-on" || step == "is-off") {
      if (!rules.reported(step == "is-on")) seen << "overtaken ";
    } else if (step == "frame") {
      rules.frame_sent();
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  *final_state = rules.is_fullscreen();
  std::string text = seen.str();
  if (!text.empty()) text.pop_back();
  return text;
}

TEST(FullscreenRequests, RequestsGoWhenTheDesktopCanTakeThem) {
  struct Case {
    const char* name;
    bool wayland;
    const char* script;
    const char* sent;
    bool fullscreen;
  };
  const Case cases[] = {
      {"answered at once", false, "on is-on", "send-on", true},
      // A report against the request may answer an earlier one: the request goes once more, and
      // the desktop's second no is its decision.
      {"the desktop refuses", false, "on is-off is-off", "send-on send-on overtaken", false},
      {"the desktop's own decision, no request", false, "is-on", "", true},
      {"the last request stands until answered", true, "on", "send-on", true},
      // The first answer is to a request the second overtook: the second goes once more, and
      // only once; a further report that differs is the desktop's decision.
      {"an overtaken answer, in order", false, "on off is-on is-on",
       "send-on send-off send-off overtaken", true},
      {"an overtaken answer, then the answer", false, "on off is-on is-off",
       "send-on send-off send-off overtaken", false},
      // On Wayland a request after a report waits for that report's frame, then goes once.
      {"a request held until the frame", true, "is-off on frame frame", "send-on", true},
      {"an overtaken answer goes after its frame", true, "on off is-on frame",
       "send-on send-off overtaken send-off", false},
      {"a request the desktop answered while it waited is dropped", true, "is-off on is-on frame",
       "", true},
      {"without frames to wait for, a request after a report goes at once", false, "is-off on",
       "send-on", true},
      {"a new request after the frame goes at once", true, "is-on frame off", "send-off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool fullscreen = !c.fullscreen;
    EXPECT_EQ(run(c.script, c.wayland, &fullscreen), c.sent);
    EXPECT_EQ(fullscreen, c.fullscreen);
  }
}

TEST(FullscreenRequests, OneWaitPerFrameHoweverManyReportsComeBeforeIt) {
  int waits_started = 0;
  int sent = 0;
  FullscreenRequests rules({[&](bool) { ++sent; },
                            [&] {
                              ++waits_started;
                              return true;
                            }});
  EXPECT_TRUE(rules.reported(true));
  EXPECT_TRUE(rules.reported(false));
  EXPECT_EQ(waits_started, 1);
  rules.frame_sent();
  EXPECT_TRUE(rules.reported(true));
  EXPECT_EQ(waits_started, 2);
  // The window gone: a request no longer waits for a frame that will not come.
  rules.stop_waiting();
  rules.request(false);
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace trovela::gtk
