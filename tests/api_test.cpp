/*
 * Checks the object that page script calls by operation name, first on its own and then as the api
 * member of a running TrovelaApp. Fakes stand in for the shell, the window and the services, and a
 * recorder keeps their calls in order, so a test can tell which controller operation a name
 * reached. The remaining tests cover unknown names, the member order of the answers and window
 * failures that must come out of call() as exceptions.
 */
#include "api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "support/fake_app_services.h"
#include "support/temp_dir.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::UnorderedElementsAreArray;

// The full set of names: operation_names() is compared with it in any order, so an operation added
// to or removed from Api must be changed here too.
const std::vector<std::string> kOperations = {
    "retry_setup",  "get_setup_state", "go_home", "go_back",   "go_forward",       "refresh",
    "toggle_theme", "minimize",        "close",   "reconnect", "get_server_status"};

class ApiTest : public ::testing::Test {
 protected:
  // Points the configuration at directories under this test's own temporary directory before an
  // Api or TrovelaApp is made.
  void SetUp() override {
    root = temp.path();
    config::initialize_with(root / "base", root / "tmp", /*frozen=*/false);
  }
  test::TempDir temp{"trovela_api_test."};
  fs::path root;
};

TEST_F(ApiTest, WithoutAControllerEveryOperationAnswersItsDefault) {
  Api api;
  EXPECT_THAT(api.operation_names(), UnorderedElementsAreArray(kOperations));
  for (const std::string& name : kOperations) {
    SCOPED_TRACE(name);
    // Conversion to plain json sorts the members, so comparisons here ignore their order;
    // RecordsKeepTheirMemberOrder checks that separately.
    const json answer = api.call(name);
    if (name == "get_setup_state") {
      EXPECT_EQ(answer, json::object());
    } else if (name == "get_server_status") {
      EXPECT_EQ(answer, json::parse(R"({"status": "disconnected", "ip": ""})"));
    } else {
      EXPECT_TRUE(answer.is_null());
    }
  }
}

TEST_F(ApiTest, UnknownOperationIsRefused) {
  Api api;
  // An unknown name must throw instead of answering null, since null is what an operation without
  // a result answers.
  EXPECT_THROW(api.call("eval"), std::invalid_argument);
  EXPECT_THROW(api.call(""), std::invalid_argument);
}

// Each name reaches its own controller operation: the window sees that operation's first
// step and nothing of another one's.
TEST_F(ApiTest, EachOperationForwardsToTheController) {
  struct Case {
    std::string name;
    // Empty when the operation must only read state and cause no recorded event at all.
    std::string first_event;  // "name arg" of the first recorded event
    // Checks the answer or the app's state afterwards; when it is nullptr the answer must be null.
    std::function<void(TrovelaApp&, const json&)> check;
  };
  const Case cases[] = {
      {"retry_setup", "discovery.stop", nullptr},
      {"get_setup_state", "",
       [](TrovelaApp&, const json& answer) {
         EXPECT_EQ(answer, json::parse(R"({"step": "downloading", "progress": 0,
             "message": "Connecting...", "error": "", "serverIp": "10.1.2.3"})"));
       }},
      {"go_home", "load_url https://10.1.2.3", nullptr},
      {"go_back", "evaluate_js history.back()", nullptr},
      {"go_forward", "evaluate_js history.forward()", nullptr},
      {"refresh", "evaluate_js location.reload()", nullptr},
      {"toggle_theme", "evaluate_js window.onThemeChange && window.onThemeChange('dark')",
       [](TrovelaApp& app, const json&) { EXPECT_EQ(app.current_theme(), "dark"); }},
      {"minimize", "minimize", nullptr},
      {"close", "monitor.stop", nullptr},
      {"reconnect", "evaluate_js window.updateStatus && window.updateStatus('reconnecting')",
       nullptr},
      {"get_server_status", "",
       [](TrovelaApp&, const json& answer) {
         // The status is "connected" only because of the reconnect and monitor steps in the loop
         // below; RecordsKeepTheirMemberOrder leaves them out and gets "disconnected" for the same
         // address.
         EXPECT_EQ(answer, json::parse(R"({"status": "connected", "ip": "10.1.2.3"})"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world and app for each case, so that a changed theme or a closed app does not carry
    // over to the next one.
    const auto world = test::make_world();
    TrovelaApp& app =
        test::keep_alive(std::make_unique<TrovelaApp>(world->shell, world->services()));
    app.run();
    // Setup page, server found; home URL, status and monitor set as after a launch, without
    // leaving the setup phase (a retry must still be possible).
    app._go_to_setup();
    world->discovery(0)->found()(ServerInfo{"10.1.2.3"});
    app._on_reconnect("10.1.2.3");
    app._start_monitor("10.1.2.3");
    // Drops the events of the preparation, so that the first one left was caused by the call under
    // test.
    world->recorder->clear();

    const json answer = app.api.call(c.name);
    const auto events = world->recorder->events();
    if (c.first_event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_FALSE(events.empty());
      std::string first = events.front().name;
      if (!events.front().arg.empty()) first += " " + events.front().arg;
      EXPECT_EQ(first, c.first_event);
    }
    if (c.check) {
      c.check(app, answer);
    } else {
      EXPECT_TRUE(answer.is_null());
    }
    // refresh leaves a re-inject thread behind; let it finish inside this case.
    if (c.name == "refresh") {
      // The first evaluate_js is the reload itself and the second comes from the thread, so a
      // count of 2 means its injection has begun to reach the window.
      ASSERT_TRUE(world->recorder->wait_for_count("evaluate_js", 2));
    }
  }
}

// Page script sees the members in the order of the records, not sorted by name.
TEST_F(ApiTest, RecordsKeepTheirMemberOrder) {
  const auto world = test::make_world();
  TrovelaApp& app = test::keep_alive(std::make_unique<TrovelaApp>(world->shell, world->services()));
  app.run();
  app._go_to_setup();
  world->discovery(0)->found()(ServerInfo{"10.1.2.3"});
  // An Api without a controller, to check that the default record has the same member order as the
  // controller's.
  Api detached;
  struct Case {
    Api* api;
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {&app.api, "get_setup_state",
       R"({"step":"downloading","progress":0,"message":"Connecting...","error":"",)"
       R"("serverIp":"10.1.2.3"})"},
      {&app.api, "get_server_status", R"({"status":"disconnected","ip":"10.1.2.3"})"},
      {&detached, "get_server_status", R"({"status":"disconnected","ip":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, because comparing parsed json objects would not notice a changed order.
    EXPECT_EQ(c.api->call(c.name).dump(), c.text);
    // What the shell, which knows only the Bridge, is handed carries the same members.
    Bridge& bridge = *c.api;
    EXPECT_EQ(bridge.call(c.name).dump(), c.text);
  }
}

TEST_F(ApiTest, FailingWindowOperationPassesOutOfTheBridge) {
  const auto world = test::make_world();
  TrovelaApp& app = test::keep_alive(std::make_unique<TrovelaApp>(world->shell, world->services()));
  app.run();
  world->window->fail("minimize", "", "window destroyed");
  // The failure is tied to this one script, so go_back throws while go_forward, which also goes
  // through evaluate_js, still succeeds below.
  world->window->fail("evaluate_js", "history.back()", "window destroyed");
  EXPECT_THROW(app.api.call("minimize"), WindowError);
  EXPECT_THROW(app.api.call("go_back"), WindowError);
  EXPECT_NO_THROW(app.api.call("go_forward"));
}

}  // namespace
}  // namespace trovela
