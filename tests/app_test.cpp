#include "app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "support/fake_app_services.h"
#include "support/temp_dir.h"

namespace trovela::embedded {
// The script text itself is needed so that line can recognise an injection by comparing the whole
// argument.
extern const std::string_view control_bar_js;
}  // namespace trovela::embedded

namespace trovela {
namespace {

namespace fs = std::filesystem;
using test::Event;
using test::FakeWorld;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kIp = "192.168.77.10";
constexpr const char* kNewIp = "192.168.77.20";
// The CA text the certificate worker checked for kIp (what it holds does not matter here).
constexpr const char* kCheckedCaText =
    "-----BEGIN CERTIFICATE-----\nchecked\n-----END CERTIFICATE-----\n";
// "PNG" in Base64: the fixture's logo file holds these three bytes.
constexpr const char* kLogoScript =
    "window.setLogo && window.setLogo('data:image/png;base64,UE5H')";

// Builds the line expected for a setup update. It starts with js[page] because the setup page
// defines its hook in its own script world, so an update sent to the launcher world would not
// match.
std::string update(const std::string& json) {
  return "js[page] window.onSetupUpdate && window.onSetupUpdate(" + json + ")";
}
// The argument is the delay until the automatic retry in milliseconds; 0 tells the page that a
// pending retry has been cancelled.
std::string retry_call(long long milliseconds) {
  return "js[page] window.onRetryScheduled && window.onRetryScheduled(" +
         std::to_string(milliseconds) + ")";
}
// Status calls go to the launcher world, where the control bar lives, unlike the setup updates and
// retry notices.
std::string status_call(const std::string& status) {
  return "js[launcher] window.updateStatus && window.updateStatus('" + status + "')";
}
const std::string kInject = "inject";
// A failure the controller retries by itself, which the automatic-retry tests rely on.
const std::string kNoServer = "No Trovela server found on the network";
// Only the JSON, without the call around it: it compares directly with the results of updates and
// needs update() around it to compare with recorded lines. Spaces and member order count, since
// the comparison is by text.
const std::string kFirstUpdate =
    R"({"step": "discovering", "progress": 0, "message": "Scanning network...", )"
    R"("error": "", "serverIp": ""})";
// A failed step resets progress to 0 and clears the message but keeps the server address, which is
// empty when discovery itself failed.
std::string error_update(const std::string& error, const std::string& ip) {
  return update(to_json_text({"error", 0, "", error, ip}));
}

// One readable line per recorded event; the control bar script is shown as "inject".
std::string line(const Event& event) {
  if (event.name == "evaluate_js") {
    // Both the text and the world must match. The control bar script sent to the page world would
    // appear in full and fail the comparison.
    if (event.arg == embedded::control_bar_js && event.arg2 == "launcher") return kInject;
    return "js[" + event.arg2 + "] " + event.arg;
  }
  if (event.name == "load_url") return "load " + event.arg;
  std::string text = event.name;
  if (!event.arg.empty()) text += " " + event.arg;
  if (!event.arg2.empty()) text += " " + event.arg2;
  return text;
}

std::vector<std::string> lines(const std::vector<Event>& events) {
  std::vector<std::string> result;
  for (const Event& event : events) result.push_back(line(event));
  return result;
}

// The JSON texts of every setup update sent to the page, in order.
std::vector<std::string> updates(const std::vector<Event>& events) {
  // Must equal the start of the controller's call exactly, because the JSON is cut out by length.
  const std::string prefix = "window.onSetupUpdate && window.onSetupUpdate(";
  std::vector<std::string> result;
  for (const Event& event : events) {
    if (event.name == "evaluate_js" && event.arg.rfind(prefix, 0) == 0) {
      // The extra 1 removes the closing parenthesis, so "window.onSetupUpdate &&
      // window.onSetupUpdate({...})" yields "{...}".
      result.push_back(event.arg.substr(prefix.size(), event.arg.size() - prefix.size() - 1));
    }
  }
  return result;
}

// Lets a whole state be compared in one step and shows all its fields when a test fails.
std::string state_text(const SetupState& state) { return to_json_text(state); }

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path();
    fs::create_directories(root / "base" / "ui" / "assets");
    std::ofstream(root / "base" / "ui" / "assets" / "logo.png", std::ios::binary) << "PNG";
    config::initialize_with(root / "base", root / "tmp", /*frozen=*/false);
    // The stored CA of kIp, as the certificate worker leaves it.
    ca_file = (config::CERT_PATH / "ca_192_168_77_10.crt").string();
    std::ofstream(ca_file) << kCheckedCaText;
    world = test::make_world();
  }

  // A controller that lives until the process ends; with_window: run() has created the window
  // (the fake event loop returns at once). The recorder starts empty.
  TrovelaApp& make_app(bool with_window = true) {
    TrovelaApp& app =
        test::keep_alive(std::make_unique<TrovelaApp>(world->shell, world->services()));
    if (with_window) app.run();
    world->recorder->clear();
    return app;
  }

  std::vector<std::string> recorded() const { return lines(world->recorder->events()); }

  // What the certificate worker hands on for kIp: the text it checked and the stored file.
  ServerCa checked_ca() const { return ServerCa{kCheckedCaText, ca_file}; }

  // Setup page shown and the first discovery started.
  void go_to_setup(TrovelaApp& app) {
    app._go_to_setup();
    // A failed ASSERT leaves only this helper, not the test that called it, so later steps of the
    // test may still run.
    ASSERT_EQ(world->discovery_count(), 1U);
  }

  // The whole road of a successful start, up to the monitor's start.
  void launch(TrovelaApp& app) {
    go_to_setup(app);
    drive_road(0);
    // The callbacks run the launch on this thread, so the monitor must exist by the time
    // drive_road returns.
    ASSERT_EQ(world->monitor_count(), 1U);
  }

  // The rest of the road for the discovery client `client`: found, the five reports, complete.
  void drive_road(std::size_t client) {
    world->discovery(client)->found()(ServerInfo{kIp, 4443, 9443});
    ASSERT_TRUE(world->cert_progress());
    const std::pair<int, const char*> reports[] = {{10, "Connecting..."},
                                                   {30, "Downloading..."},
                                                   {55, "Verifying..."},
                                                   {75, "Installing..."},
                                                   {100, "Complete"}};
    for (const auto& [percent, message] : reports) world->cert_progress()({percent, message});
    world->cert_complete()(checked_ca());
  }

  // What was recorded from the first event matching `first` on (the whole log without it).
  std::vector<std::string> recorded_from(const std::string& first) const {
    std::vector<std::string> all = recorded();
    // If the line is missing, find returns the end and the result is empty, so a comparison with
    // expected lines fails plainly.
    const auto at = std::find(all.begin(), all.end(), first);
    return {at, all.end()};
  }

  test::TempDir temp{"trovela_app_test."};
  fs::path root;
  std::string ca_file;
  std::shared_ptr<FakeWorld> world;
};

// ---- Start-up -------------------------------------------------------------------------------

TEST_F(AppTest, RunCreatesTheWindowAtTheScreenSizeAndStartsTheLoop) {
  using Size = std::optional<std::pair<int, int>>;
  struct Case {
    Size system;  // what the system itself tells (Windows), before the shell is asked
    Size screen;  // what the shell tells
    int width;
    int height;
  };
  const Case cases[] = {
      {std::nullopt, std::pair{1920, 1080}, 1920, 1080},
      {std::nullopt, std::nullopt, 1024, 768},
      // The system's metrics win, and the shell is not asked at all.
      {std::pair{2560, 1440}, std::pair{1920, 1080}, 2560, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    world = test::make_world();
    world->shell->screen_size = c.screen;
    AppServices services = world->services();
    services.screen_size = [&c] { return c.system; };
    TrovelaApp& app = test::keep_alive(std::make_unique<TrovelaApp>(world->shell, services));

    ::testing::internal::CaptureStdout();
    app.run();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[App] Screen Resolution: " + std::to_string(c.width) + "x" +
                  std::to_string(c.height) + "\n");
    const std::string splash = (root / "base" / "ui" / "splash.html").string();
    std::vector<std::string> expected = {"create_window " + splash, "set_reload_handler", "start"};
    if (!c.system) expected.insert(expected.begin(), "primary_screen_size");
    EXPECT_THAT(recorded(), ElementsAreArray(expected));
    const auto settings = world->shell->settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->title, "Trovela");
    EXPECT_EQ(settings->url, splash);
    EXPECT_EQ(settings->width, c.width);
    EXPECT_EQ(settings->height, c.height);
    EXPECT_EQ(settings->x, 0);
    EXPECT_EQ(settings->y, 0);
    EXPECT_TRUE(settings->frameless);
    EXPECT_TRUE(settings->fullscreen);
    EXPECT_FALSE(settings->easy_drag);
    EXPECT_FALSE(settings->resizable);
    EXPECT_TRUE(settings->on_top);
    EXPECT_EQ(settings->background_color, "#f8fafc");
    EXPECT_EQ(world->shell->bridge(), &app.api);
    EXPECT_EQ(world->shell->debug(), false);
    EXPECT_TRUE(world->shell->on_loaded());
    EXPECT_EQ(app.current_phase(), "splash");
  }
}

TEST_F(AppTest, StartUpTimeLineFromSplashToTheFirstUpdate) {
  const std::string first =
      update(R"({"step": "discovering", "progress": 0, "message": "Scanning network...", )"
             R"("error": "", "serverIp": ""})");
  const std::string setup = "load " + (root / "base" / "ui" / "setup.html").string();
  struct Case {
    const char* name;
    bool logo;
    bool fullscreen;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"logo, already full screen",
       true,
       true,
       {"is_fullscreen", "js[page] " + std::string(kLogoScript), "sleep 2", setup, "sleep 0.5",
        "js[page] " + std::string(kLogoScript), first, "discover"}},
      {"no logo, not full screen",
       false,
       false,
       {"is_fullscreen", "toggle_fullscreen", "sleep 2", setup, "sleep 0.5", first, "discover"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    if (!c.logo) fs::remove(root / "base" / "ui" / "assets" / "logo.png");
    world->window->set_fullscreen(c.fullscreen);
    TrovelaApp& app = make_app();

    ::testing::internal::CaptureStdout();
    world->shell->on_loaded()();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[App] Window Loaded\n");
    EXPECT_THAT(recorded(), ElementsAreArray(c.expected));
    EXPECT_EQ(app.current_phase(), "setup");
    EXPECT_EQ(state_text(app.get_setup_state()),
              state_text({"discovering", 0, "Scanning network...", "", ""}));
  }
}

// ---- Setup sequence -------------------------------------------------------------------------

TEST_F(AppTest, SuccessfulRoadSendsTenUpdatesThenLaunches) {
  TrovelaApp& app = make_app();
  ::testing::internal::CaptureStdout();
  launch(app);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(output, HasSubstr("[App] Server: 192.168.77.10\n"));
  EXPECT_THAT(output, HasSubstr("[App] Control Bar Injected\n"));

  auto text = [](const char* step, int progress, const char* message, const char* ip) {
    return to_json_text({step, progress, message, "", ip});
  };
  EXPECT_THAT(updates(world->recorder->events()),
              ElementsAre(text("discovering", 0, "Scanning network...", ""),
                          text("discovering", 100, "Found: 192.168.77.10", kIp),
                          text("downloading", 0, "Connecting...", kIp),
                          text("downloading", 10, "Connecting...", kIp),
                          text("downloading", 30, "Downloading...", kIp),
                          text("installing", 55, "Verifying...", kIp),
                          text("installing", 75, "Installing...", kIp),
                          text("installing", 100, "Complete", kIp),
                          text("launching", 100, "Launching...", kIp),
                          text("complete", 100, "Ready!", kIp)));

  // What happens between and after the updates, in order. The announced ports (4443, 9443)
  // change nothing: the certificate comes from 8443 and the application from https://{ip}.
  std::vector<std::string> rest;
  for (const std::string& entry : recorded()) {
    if (entry.rfind("js[page] window.onSetupUpdate", 0) != 0) rest.push_back(entry);
  }
  const std::string setup = "load " + (root / "base" / "ui" / "setup.html").string();
  EXPECT_THAT(rest,
              ElementsAre(setup, "sleep 0.5", "js[page] " + std::string(kLogoScript), "discover",
                          "sleep 0.3", "cert.start 192.168.77.10 8443", "sleep 0.5",
                          std::string("trust_server ") + kIp + " " + ca_file,
                          "load https://192.168.77.10", "sleep 1.5", kInject, "monitor.create",
                          "monitor.set_server_ip 192.168.77.10", "monitor.start"));

  EXPECT_EQ(state_text(app.get_setup_state()), text("complete", 100, "Ready!", kIp));
  EXPECT_EQ(app.get_server_status().status, "connected");
  EXPECT_EQ(app.get_server_status().ip, kIp);
  EXPECT_EQ(app.current_phase(), "running");
  EXPECT_EQ(app.current_home_url(), "https://192.168.77.10");

  // Running: later step changes are stored but never sent.
  world->recorder->clear();
  app._update_step(app.current_attempt(), SetupStep::ERROR, 0, "", "late");
  EXPECT_THAT(recorded(), IsEmpty());
  EXPECT_EQ(app.get_setup_state().error, "late");
}

TEST_F(AppTest, RoadEndsEarlyOnStepError) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> fail;
    std::string last;
    std::size_t cert_starts;
  };
  const Case cases[] = {
      {"no server",
       [](FakeWorld& w) { w.discovery(0)->error()("No Trovela server found on the network"); },
       R"({"step": "error", "progress": 0, "message": "", )"
       R"("error": "No Trovela server found on the network", "serverIp": ""})",
       0},
      {"certificate failure",
       [](FakeWorld& w) {
         w.discovery(0)->found()(ServerInfo{kIp});
         w.cert_progress()({10, "Connecting..."});
         w.cert_error()(fail(CaFault::download, "Download failed"));
       },
       R"({"step": "error", "progress": 0, "message": "", "error": "Download failed", )"
       R"("serverIp": "192.168.77.10"})",
       1},
      {"worker cannot be created",
       [](FakeWorld& w) {
         w.start_failure = [] { throw std::runtime_error("cannot create /tmp/trovela_certs"); };
         w.discovery(0)->found()(ServerInfo{kIp});
       },
       R"({"step": "error", "progress": 0, "message": "", )"
       R"("error": "cannot create /tmp/trovela_certs", "serverIp": "192.168.77.10"})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    TrovelaApp& app = make_app();
    go_to_setup(app);
    c.fail(*world);
    const auto sent = updates(world->recorder->events());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), c.last);
    EXPECT_EQ(state_text(app.get_setup_state()), c.last);
    EXPECT_EQ(world->recorder->count("cert.start"), c.cert_starts);
    EXPECT_EQ(world->monitor_count(), 0U);
    EXPECT_EQ(app.current_phase(), "setup");
  }
}

TEST_F(AppTest, RetryShowsIdleDuringItsWaitAndDropsTheOldClientsReports) {
  TrovelaApp& app = make_app();
  go_to_setup(app);
  world->discovery(0)->found()(ServerInfo{kIp});
  world->cert_error()(fail(CaFault::download, "Download failed"));

  std::optional<SetupState> during_wait;
  std::size_t clients_during_wait = 0;
  world->on_sleep = [&](double seconds) {
    if (seconds != 0.3 || during_wait) return;
    during_wait = app.get_setup_state();
    clients_during_wait = world->discovery_count();
    // A late report of the replaced client, inside the wait, is dropped.
    world->discovery(0)->found()(ServerInfo{"10.9.9.9"});
  };
  world->recorder->clear();
  ::testing::internal::CaptureStdout();
  app.retry_setup();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  world->on_sleep = nullptr;

  ASSERT_TRUE(during_wait);
  EXPECT_EQ(state_text(*during_wait), state_text({"idle", 0, "", "Download failed", ""}));
  EXPECT_EQ(clients_during_wait, 1U);
  EXPECT_TRUE(world->discovery(0)->stopped());
  ASSERT_EQ(world->discovery_count(), 2U);
  // The failed download had scheduled an automatic retry; this one cancels it on the page.
  EXPECT_THAT(recorded(), ElementsAre("js[page] window.onRetryScheduled && "
                                      "window.onRetryScheduled(0)",
                                      "discovery.stop", "sleep 0.3",
                                      update(R"({"step": "discovering", "progress": 0, )"
                                             R"("message": "Scanning network...", )"
                                             R"("error": "", "serverIp": ""})"),
                                      "discover"));

  // After the new attempt has started, the old client's reports are still dropped...
  world->recorder->clear();
  world->discovery(0)->found()(ServerInfo{"10.9.9.9"});
  world->discovery(0)->error()("No Trovela server found on the network");
  EXPECT_THAT(recorded(), IsEmpty());
  EXPECT_EQ(app.get_server_status().ip, "");
  // ...while the new client's are heard.
  world->discovery(1)->found()(ServerInfo{kNewIp});
  EXPECT_EQ(app.get_setup_state().serverIp, kNewIp);
  EXPECT_EQ(world->recorder->count("cert.start"), 1U);
}

TEST_F(AppTest, RetryIsIgnoredOnceTheApplicationRuns) {
  TrovelaApp& app = make_app();
  launch(app);
  world->recorder->clear();
  // The refusal is silent: no event, no new client and no change to the stored state or address.
  app.retry_setup();
  EXPECT_THAT(recorded(), IsEmpty());
  EXPECT_EQ(world->discovery_count(), 1U);
  EXPECT_EQ(world->monitor_count(), 1U);
  EXPECT_EQ(app.get_setup_state().step, "complete");
  EXPECT_EQ(app.get_server_status().ip, kIp);
}

// A retry replaces the attempt under way: whatever its discovery client or certificate worker
// reports later, and whatever its waits lead to, never reaches the new attempt.
TEST_F(AppTest, RetryDropsEveryLaterStepOfTheAttemptItReplaced) {
  struct Case {
    const char* name;
    double retry_in_wait;  // the wait of the old attempt in which the user retries; 0: after it
    std::size_t cert_starts;
  };
  const Case cases[] = {
      {"during the wait after Found", 0.3, 0},
      {"while the worker runs", 0, 1},
      {"during the wait after Launching", 0.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    TrovelaApp& app = make_app();
    go_to_setup(app);
    bool retried = false;
    world->on_sleep = [&](double seconds) {
      if (seconds != c.retry_in_wait || retried) return;
      retried = true;
      app.retry_setup();
    };
    world->discovery(0)->found()(ServerInfo{kIp});
    if (const auto progress = world->cert_progress()) {
      progress({10, "Connecting..."});
      if (c.retry_in_wait == 0) {
        app.retry_setup();
        retried = true;
      }
      const auto complete = world->cert_complete();
      const auto error = world->cert_error();
      progress({55, "Verifying..."});
      complete(checked_ca());
      error(fail(CaFault::download, "Download failed"));
    }
    world->on_sleep = nullptr;
    ASSERT_TRUE(retried);

    EXPECT_EQ(world->recorder->count("cert.start"), c.cert_starts);
    EXPECT_EQ(world->recorder->count("trust_server"), 0U);
    EXPECT_THAT(recorded(), ::testing::Not(::testing::Contains("load https://192.168.77.10")));
    EXPECT_EQ(world->monitor_count(), 0U);
    EXPECT_EQ(app.current_phase(), "setup");
    ASSERT_EQ(world->discovery_count(), 2U);
    EXPECT_EQ(updates(world->recorder->events()).back(), kFirstUpdate);
    EXPECT_EQ(state_text(app.get_setup_state()), kFirstUpdate);
    EXPECT_THAT(recorded(), ::testing::Not(::testing::Contains(retry_call(20000))));
  }
}

// The window cannot trust or load the server after the last update: the setup page shows the
// failure, the status stays "disconnected", and both "Try again" and the automatic retry work.
TEST_F(AppTest, FailedLaunchShowsTheErrorAndSetupStartsAgainFromThere) {
  const std::string setup = "load " + (root / "base" / "ui" / "setup.html").string();
  const std::string complete = update(to_json_text({"complete", 100, "Ready!", "", kIp}));
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::vector<std::string> expected;  // from the "complete" update on
    bool retries;
  };
  const Case cases[] = {
      {"trust refused by the window",
       [](FakeWorld& w) { w.window->fail("trust_server", kIp, "CA file not found: /gone"); },
       {complete, "trust_server! 192.168.77.10 " + ca_file,
        error_update("CA file not found: /gone", kIp), retry_call(20000)},
       true},
      {"load failed",
       [](FakeWorld& w) { w.window->fail("load_url", "https://", "load timed out"); },
       {complete, "trust_server 192.168.77.10 " + ca_file, "load_url! https://192.168.77.10", setup,
        "sleep 0.5", "js[page] " + std::string(kLogoScript), error_update("load timed out", kIp),
        retry_call(20000)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    TrovelaApp& app = make_app();
    c.arrange(*world);
    go_to_setup(app);
    ::testing::internal::CaptureStdout();
    drive_road(0);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(output, HasSubstr("[App] ❌ Launch failed: "));
    EXPECT_THAT(recorded_from(complete), ElementsAreArray(c.expected));
    EXPECT_EQ(app.current_phase(), "setup");
    EXPECT_EQ(app.get_server_status().status, "disconnected");
    EXPECT_EQ(app.get_setup_state().step, "error");
    EXPECT_EQ(world->monitor_count(), 0U);

    // "Try again" starts a new attempt, which launches once the window works again.
    world->window->clear_failures();
    world->fetch_answer = nullptr;
    std::ofstream(ca_file) << "-----BEGIN CERTIFICATE-----\n";
    world->recorder->clear();
    app.retry_setup();
    ASSERT_EQ(world->discovery_count(), 2U);
    EXPECT_EQ(updates(world->recorder->events()).front(), kFirstUpdate);
    // A pending automatic retry is cancelled on the page.
    EXPECT_EQ(recorded().front() == retry_call(0), c.retries);
    drive_road(1);
    EXPECT_EQ(world->monitor_count(), 1U);
    EXPECT_EQ(app.current_phase(), "running");
    EXPECT_EQ(app.get_server_status().status, "connected");
  }
}

// The till's local reading of the fake wall clock, as the page shows it.
std::string local_reading(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::array<char, 32> text{};
  const std::size_t length =
      std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", std::localtime(&seconds));
  return std::string(text.data(), length);
}

// The server answers with a certificate that its CA does not vouch for now: the launch does not
// "succeed" into an offline page. The setup page says what is wrong (with the till's own date
// and time where the clock may be the cause), and the road is tried again by itself.
TEST_F(AppTest, RefusedServerCertificateAtTheLaunchSaysWhyAndIsTriedAgain) {
  const std::string complete = update(to_json_text({"complete", 100, "Ready!", "", kIp}));
  struct Case {
    CertificateFault fault;
    std::string error;  // with "{clock}" for the till's reading
  };
  const Case cases[] = {
      {CertificateFault::expired,
       "The server's certificate has expired (this till's clock says {clock}). Check the date and "
       "time of this till and of the server."},
      {CertificateFault::not_yet_valid,
       "The server's certificate is not valid yet (this till's clock says {clock}). Check the "
       "date and time of this till."},
      {CertificateFault::unknown_ca,
       "The server at 192.168.77.10 presents a certificate that its CA did not issue (refused by "
       "the test)"},
      {CertificateFault::wrong_host,
       "The server's certificate does not name 192.168.77.10 (refused by the test)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    world = test::make_world();
    std::string error = c.error;
    if (const auto at = error.find("{clock}"); at != std::string::npos) {
      error.replace(at, 7, local_reading(world->wall_time));
    }
    TrovelaApp& app = make_app();
    world->window->refuse(kIp, c.fault);
    go_to_setup(app);
    ::testing::internal::CaptureStdout();
    drive_road(0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("[App] ❌ Launch failed: " + error + "\n"));
    EXPECT_THAT(recorded_from(complete),
                ElementsAre(complete, "trust_server! 192.168.77.10 " + ca_file,
                            error_update(error, kIp), retry_call(20000)));
    EXPECT_EQ(app.current_phase(), "setup");
    EXPECT_EQ(app.get_server_status().status, "disconnected");
    EXPECT_EQ(world->monitor_count(), 0U);
  }
}

// A load of the application that meets a refused certificate (the server's CA replaced, the
// till's clock off) is a lost server, not "connected", even while port 443 answers: the status
// goes "disconnected" (so the bar shows its reconnect button), the monitor takes the address as
// away, and each return of the port reloads the application; only a load that meets no refusal
// brings "connected" back.
TEST_F(AppTest, RefusedCertificateWhileRunningIsALostServerUntilALoadMeetsNone) {
  TrovelaApp& app = make_app();
  launch(app);
  const auto refused = world->window->refused_handler();
  ASSERT_TRUE(refused);
  const auto monitor = world->monitor(0);
  world->recorder->clear();
  ::testing::internal::CaptureStdout();
  refused({kIp, CertificateFault::unknown_ca, "unknown CA"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[App] ❌ The window refused the certificate of 192.168.77.10 (unknown CA): the server "
            "is lost\n");
  EXPECT_THAT(recorded(),
              ElementsAre(status_call("disconnected"), "monitor.watch_lost 192.168.77.10"));
  EXPECT_EQ(app.get_server_status().status, "disconnected");

  // The port answers and the reload meets the refusal again: still lost, looked at again.
  world->on_sleep = [&](double) {
    world->on_sleep = nullptr;
    refused({kIp, CertificateFault::unknown_ca, "unknown CA"});
  };
  world->recorder->clear();
  monitor->on_server_back();
  EXPECT_THAT(recorded(),
              ElementsAre("load https://192.168.77.10", "sleep 1.5", status_call("disconnected"),
                          "monitor.watch_lost 192.168.77.10", kInject));
  EXPECT_EQ(app.get_server_status().status, "disconnected");

  // A reload the window cannot carry out now leaves the server away, to be tried at the next
  // check that finds the port answering.
  world->window->fail("load_url", "https://");
  world->recorder->clear();
  monitor->on_server_back();
  EXPECT_THAT(recorded(),
              ElementsAre("load_url! https://192.168.77.10", "monitor.watch_lost 192.168.77.10"));
  EXPECT_EQ(app.get_server_status().status, "disconnected");
  world->window->clear_failures();

  // The real server answers again: the reload meets no refusal.
  world->recorder->clear();
  monitor->on_server_back();
  EXPECT_THAT(recorded(), ElementsAre("load https://192.168.77.10", "sleep 1.5", kInject,
                                      status_call("connected")));
  EXPECT_EQ(app.get_server_status().status, "connected");
  // And from then on a return is the usual one.
  world->recorder->clear();
  monitor->on_server_back();
  EXPECT_THAT(recorded(), ElementsAre(status_call("connected"), "last_load_failed"));
}

// A refusal before the monitor exists (the first load of the application) makes the monitor
// start with the server away; one on the setup road is that road's business.
TEST_F(AppTest, RefusedCertificateBeforeTheMonitorStartsIsNotForgotten) {
  TrovelaApp& app = make_app();
  const auto refused = world->window->refused_handler();
  ASSERT_TRUE(refused);
  go_to_setup(app);
  refused({kIp, CertificateFault::expired, "expired"});
  EXPECT_EQ(app.get_setup_state().step, "discovering");
  world->on_sleep = [&](double seconds) {
    if (seconds == 1.5) refused({kIp, CertificateFault::expired, "expired"});
  };
  drive_road(0);
  world->on_sleep = nullptr;
  EXPECT_THAT(recorded_from("monitor.create"),
              ElementsAre("monitor.create", "monitor.set_server_ip 192.168.77.10",
                          "monitor.watch_lost 192.168.77.10", "monitor.start"));
  EXPECT_EQ(app.get_server_status().status, "disconnected");
}

// The window trusts the text the certificate step checked: a stored file removed or replaced
// afterwards (a temporary-file cleaner) changes nothing, and nothing is downloaded again.
TEST_F(AppTest, TheWindowTrustsTheCheckedCaTextWhateverBecomesOfItsFile) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "file replaced" : "file removed");
    world = test::make_world();
    TrovelaApp& app = make_app();
    go_to_setup(app);
    world->discovery(0)->found()(ServerInfo{kIp});
    const ServerCa checked = checked_ca();
    if (replaced) {
      std::ofstream(ca_file) << "-----BEGIN CERTIFICATE-----\nanother\n-----END CERTIFICATE-----\n";
    } else {
      fs::remove(ca_file);
    }
    world->cert_complete()(checked);
    EXPECT_EQ(world->recorder->count("ca.fetch"), 0U);
    EXPECT_THAT(recorded_from("trust_server 192.168.77.10 " + ca_file),
                ElementsAre("trust_server 192.168.77.10 " + ca_file, "load https://192.168.77.10",
                            "sleep 1.5", kInject, "monitor.create",
                            "monitor.set_server_ip 192.168.77.10", "monitor.start"));
    EXPECT_EQ(world->window->trusted_ca_text(), kCheckedCaText);
    EXPECT_EQ(app.get_server_status().status, "connected");
  }
}

// ---- Automatic retry ------------------------------------------------------------------------

TEST(SetupRetryDelayTest, StartsAt20To40SecondsAndGrowsToAtMost160) {
  // The base is 30 seconds, doubled per failure up to 120, and the random unit spreads it from two
  // thirds to four thirds. Two failures with unit 1.0 give 60 * 4/3 = 80 seconds; four with 0.0
  // give 120 * 2/3 = 80.
  struct Case {
    int failures;
    double unit;
    double seconds;
  };
  // The last cases lie outside the normal range: 50 failures stay at the cap, 0 failures count as
  // the first, and units of -3.0 and 7.0 are held to 0 and 1.
  const Case cases[] = {
      {1, 0.0, 20}, {1, 0.5, 30},  {1, 0.999999, 40}, {2, 0.0, 40}, {2, 1.0, 80},  {3, 0.5, 120},
      {4, 0.0, 80}, {4, 1.0, 160}, {50, 0.5, 120},    {0, 0.5, 30}, {1, -3.0, 20}, {1, 7.0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.unit));
    // The tolerance absorbs the unit 0.999999, which gives 39.99998 seconds and not quite 40.
    EXPECT_NEAR(setup_retry_delay(c.failures, c.unit), c.seconds, 1e-3);
  }
}

// Nobody at the till: after a failed discovery the controller tries again once the delay has
// passed on its clock, tells the page when, and waits longer while it keeps failing. The
// retry's broadcast goes out after the least delay (2/3 of the base); the random share of the
// delay is the new search's wait before its sweep.
TEST_F(AppTest, FailedDiscoveryIsTriedAgainByItselfLaterAndLater) {
  TrovelaApp& app = make_app();
  world->random_value = 0.25;  // 2/3 + 1/6 of the base delay
  go_to_setup(app);
  EXPECT_EQ(world->discovery(0)->options.sweep_wait.count(), 0) << "a start waits for nothing";
  const long long delays[] = {20000, 40000, 80000, 80000};
  const long long sweep_waits[] = {5000, 10000, 20000, 20000};
  for (std::size_t failure = 0; failure < std::size(delays); ++failure) {
    SCOPED_TRACE("failure " + std::to_string(failure + 1));
    world->recorder->clear();
    ::testing::internal::CaptureStdout();
    world->discovery(failure)->error()(kNoServer);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[App] Trying setup again in " + std::to_string(delays[failure] / 1000) + " s\n");
    EXPECT_THAT(recorded(), ElementsAre(error_update(kNoServer, ""), retry_call(delays[failure])));

    // Not a moment early...
    world->advance(std::chrono::milliseconds(delays[failure] - 1));
    EXPECT_FALSE(world->recorder->wait_for_count("discover", 1, std::chrono::milliseconds(50)));
    // ...and on time, with a new attempt from its first update on.
    world->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(world->recorder->wait_for_count("discover", 1));
    EXPECT_THAT(recorded(),
                ElementsAre(error_update(kNoServer, ""), retry_call(delays[failure]),
                            "discovery.stop", "sleep 0.3", update(kFirstUpdate), "discover"));
    ASSERT_EQ(world->discovery_count(), failure + 2);
    EXPECT_EQ(world->discovery(failure + 1)->options.sweep_wait.count(), sweep_waits[failure]);
  }
  // A launch ends the series: nothing more is scheduled.
  drive_road(std::size(delays));
  EXPECT_EQ(app.current_phase(), "running");
}

// The certificate comes from CERT_PORT whatever port an answer announced, but from the port
// the shop named with --server when the server was found there.
TEST_F(AppTest, CertificatePortIsTheNamedServersOwnOnly) {
  struct Case {
    ServerInfo found;
    std::string cert_start;
  };
  const Case cases[] = {
      {ServerInfo{kIp, 443, 9443}, "cert.start 192.168.77.10 8443"},
      {ServerInfo{kIp, 443, 9443, /*named=*/true}, "cert.start 192.168.77.10 9443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert_start);
    world = test::make_world();
    TrovelaApp& app = make_app();
    go_to_setup(app);
    world->discovery(0)->found()(c.found);
    EXPECT_THAT(recorded(), ::testing::Contains(c.cert_start));
  }
}

TEST_F(AppTest, OnlyFaultsOfTheMomentAreTriedAgainByThemselves) {
  struct Case {
    CaFault kind;
    const char* error;
    bool retries;
  };
  const Case cases[] = {
      {CaFault::download, "Download failed", true},
      {CaFault::refused, "The server's identity has changed", false},
      {CaFault::invalid, "Invalid certificate", false},
      {CaFault::install, "update-ca-certificates could not be started", false},
      {CaFault::other, "report 55 failed", false},
      // A full disk or a read-only folder may be mended while nobody is at the till.
      {CaFault::folder,
       "Cannot write the certificate folder /tmp/trovela_certs-1000 (No space left on device). "
       "Free some disk space, or make the folder writable for this user; setup tries again by "
       "itself.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    world = test::make_world();
    TrovelaApp& app = make_app();
    go_to_setup(app);
    world->discovery(0)->found()(ServerInfo{kIp});
    world->recorder->clear();
    world->cert_error()(fail(c.kind, c.error));
    const std::vector<std::string> failed = {error_update(c.error, kIp)};
    std::vector<std::string> expected = failed;
    if (c.retries) expected.push_back(retry_call(20000));
    EXPECT_THAT(recorded(), ElementsAreArray(expected));

    world->advance(std::chrono::hours(1));
    EXPECT_EQ(world->recorder->wait_for_count("discover", 1,
                                              std::chrono::milliseconds(c.retries ? 10000 : 50)),
              c.retries);
    EXPECT_EQ(app.get_setup_state().step, c.retries ? "discovering" : "error");
  }
}

// "Try again" while a retry is pending starts at once; the pending retry is gone for good, so
// it never fires into the attempt the user started, which is never overlapped.
TEST_F(AppTest, TryAgainCancelsThePendingRetryAndNoRetryOverlapsAnAttempt) {
  TrovelaApp& app = make_app();
  go_to_setup(app);
  world->discovery(0)->error()(kNoServer);
  world->recorder->clear();
  app.retry_setup();
  EXPECT_THAT(recorded(), ElementsAre(retry_call(0), "discovery.stop", "sleep 0.3",
                                      update(kFirstUpdate), "discover"));
  ASSERT_EQ(world->discovery_count(), 2U);

  // The old retry's time passes while the user's attempt runs: nothing starts.
  world->advance(std::chrono::hours(1));
  EXPECT_FALSE(world->recorder->wait_for_count("discover", 2, std::chrono::milliseconds(50)));
  EXPECT_EQ(world->discovery_count(), 2U);

  // That attempt fails too: a retry of its own, later than the first one.
  world->recorder->clear();
  world->discovery(1)->error()(kNoServer);
  EXPECT_THAT(recorded(), ElementsAre(error_update(kNoServer, ""), retry_call(40000)));
  world->advance(std::chrono::seconds(40));
  ASSERT_TRUE(world->recorder->wait_for_count("discover", 1));
  EXPECT_EQ(world->discovery_count(), 3U);
}

// One number per attempt: the setup page's first, each "Try again" and each automatic retry
// count one more, never two.
TEST_F(AppTest, EveryRetryIsOneNewAttempt) {
  TrovelaApp& app = make_app();
  EXPECT_EQ(app.current_attempt(), 0U);
  go_to_setup(app);
  EXPECT_EQ(app.current_attempt(), 1U);
  app.retry_setup();
  EXPECT_EQ(app.current_attempt(), 2U);
  world->discovery(1)->error()(kNoServer);
  EXPECT_EQ(app.current_attempt(), 2U);
  world->advance(std::chrono::minutes(5));
  ASSERT_TRUE(world->recorder->wait_for_count("discover", 3));
  EXPECT_EQ(app.current_attempt(), 3U);
  EXPECT_EQ(world->discovery_count(), 3U);
}

// ---- Connection status ----------------------------------------------------------------------

// The old address's CA file is never reused for another host: the new host's own CA is fetched
// (and its key judged) before the window trusts it, and the status says "connected" only then.
TEST_F(AppTest, ServerMoveTrustsAndLoadsTheNewAddress) {
  TrovelaApp& app = make_app();
  launch(app);
  world->recorder->clear();
  world->monitor(0)->on_server_found(kNewIp);
  const std::string fetched = (config::CERT_PATH / "ca_192_168_77_20.crt").string();
  EXPECT_THAT(recorded(), ElementsAre("ca.fetch 192.168.77.20 8443",
                                      std::string("trust_server ") + kNewIp + " " + fetched,
                                      status_call("connected"), "load https://192.168.77.20",
                                      "sleep 1.5", kInject));
  EXPECT_EQ(app.get_server_status().status, "connected");
  EXPECT_EQ(app.get_server_status().ip, kNewIp);
  EXPECT_EQ(app.current_home_url(), "https://192.168.77.20");

  // Home now goes to the new address.
  world->recorder->clear();
  app.go_home();
  EXPECT_THAT(recorded(), ElementsAre("load https://192.168.77.20", "sleep 1", kInject));
}

// The window trusts the new address but cannot load it now: the road has moved (status, home,
// the address watched), the status says "disconnected", and the monitor watches the new address
// as away, so the check that finds its port answering reloads the page there.
TEST_F(AppTest, ServerMoveWhoseLoadFailsWatchesTheNewAddress) {
  TrovelaApp& app = make_app();
  launch(app);
  world->window->fail("load_url", "https://192.168.77.20", "load timed out");
  world->recorder->clear();
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(world->monitor(0)->on_server_found(kNewIp));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[App] ❌ Cannot load the application at 192.168.77.20: load timed out\n"));
  const std::string fetched = (config::CERT_PATH / "ca_192_168_77_20.crt").string();
  EXPECT_THAT(recorded(),
              ElementsAre("ca.fetch 192.168.77.20 8443", "trust_server 192.168.77.20 " + fetched,
                          status_call("connected"), "load_url! https://192.168.77.20",
                          status_call("disconnected"), "monitor.watch_lost 192.168.77.20"));
  EXPECT_EQ(app.get_server_status().ip, kNewIp);
  EXPECT_EQ(app.current_home_url(), "https://192.168.77.20");

  // Port 443 answers there: the page is loaded again, with the bar.
  world->window->clear_failures();
  world->window->set_last_load_failed(true);
  world->recorder->clear();
  world->monitor(0)->on_server_back();
  EXPECT_THAT(recorded(), ElementsAre(status_call("connected"), "last_load_failed",
                                      "load https://192.168.77.20", "sleep 1.5", kInject));
}

// The new host serves no CA, its key is refused, or the window refuses the new address (its
// certificate is not from the CA it served): the monitor's callback never throws, the status
// stays "disconnected" while the window cannot follow, and the monitor goes back to the
// address the window still trusts as a server that is away, so its next check either finds
// the server back there or misses it, rescans and reports the move again, which then succeeds.
TEST_F(AppTest, ServerMoveFetchesTheNewHostsCaOrKeepsLooking) {
  const std::string fetched = (config::CERT_PATH / "ca_192_168_77_20.crt").string();
  const std::vector<std::string> followed = {"trust_server 192.168.77.20 " + fetched,
                                             status_call("connected"), "load https://192.168.77.20",
                                             "sleep 1.5", kInject};
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::vector<std::string> expected;  // after the lost report's status call
    std::string line;
  };
  const Case cases[] = {
      {"fetched again from the new address", [](FakeWorld&) {}, {}, ""},
      {"the new address serves no CA",
       [](FakeWorld& w) {
         w.fetch_answer = [](const std::string&) -> FetchedCa {
           return fail(CaFault::download, "Download failed");
         };
       },
       {"ca.fetch 192.168.77.20 8443", "monitor.watch_lost 192.168.77.10"},
       "[App] ❌ Cannot follow the server to 192.168.77.20: Download failed\n"},
      // A fetch that fails without saying why, or succeeds without a certificate text, is a
      // failed download.
      {"the fetch fails without a reason",
       [](FakeWorld& w) {
         w.fetch_answer = [](const std::string&) -> FetchedCa {
           return fail(CaFault::download, "");
         };
       },
       {"ca.fetch 192.168.77.20 8443", "monitor.watch_lost 192.168.77.10"},
       "[App] ❌ Cannot follow the server to 192.168.77.20: Download failed\n"},
      {"the fetch answers no certificate text",
       [](FakeWorld& w) {
         w.fetch_answer = [](const std::string&) { return FetchedCa{ServerCa{}}; };
       },
       {"ca.fetch 192.168.77.20 8443", "monitor.watch_lost 192.168.77.10"},
       "[App] ❌ Cannot follow the server to 192.168.77.20: Download failed\n"},
      {"another host whose key this till does not accept",
       [](FakeWorld& w) {
         w.fetch_answer = [](const std::string&) -> FetchedCa {
           return fail(CaFault::refused, "The server's identity has changed");
         };
       },
       {"ca.fetch 192.168.77.20 8443", "monitor.watch_lost 192.168.77.10"},
       "[App] ❌ Cannot follow the server to 192.168.77.20: The server's identity has changed\n"},
      {"the window refuses the address",
       [](FakeWorld& w) { w.window->fail("trust_server", kNewIp, "CA file not found: /gone"); },
       {"ca.fetch 192.168.77.20 8443", "trust_server! 192.168.77.20 " + fetched,
        status_call("disconnected"), "monitor.watch_lost 192.168.77.10"},
       "[App] ❌ Cannot follow the server to 192.168.77.20: CA file not found: /gone\n"},
      {"the window refuses the new host's certificate",
       [](FakeWorld& w) { w.window->refuse(kNewIp, CertificateFault::unknown_ca); },
       {"ca.fetch 192.168.77.20 8443", "trust_server! 192.168.77.20 " + fetched,
        status_call("disconnected"), "monitor.watch_lost 192.168.77.10"},
       "[App] ❌ Cannot follow the server to 192.168.77.20: the certificate of 192.168.77.20 is "
       "refused: refused by the test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    TrovelaApp& app = make_app();
    launch(app);
    fs::remove(ca_file);
    c.arrange(*world);
    world->recorder->clear();
    const auto monitor = world->monitor(0);
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(monitor->on_server_lost());
    EXPECT_NO_THROW(monitor->on_server_found(kNewIp));
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(output, HasSubstr("[App] Fetching the CA of 192.168.77.20 to check it is this "
                                  "till's server\n"));
    EXPECT_THAT(output, HasSubstr(c.line));

    if (!c.expected.empty()) {
      EXPECT_THAT(recorded(), ElementsAreArray([&] {
                    std::vector<std::string> all = {status_call("disconnected")};
                    all.insert(all.end(), c.expected.begin(), c.expected.end());
                    return all;
                  }()));
      EXPECT_EQ(app.get_server_status().status, "disconnected");
      EXPECT_EQ(app.get_server_status().ip, kIp);
      EXPECT_EQ(app.current_home_url(), "https://192.168.77.10");
      // The fault passes; the monitor's next report of the move is followed.
      world->fetch_answer = nullptr;
      world->window->clear_failures();
      world->recorder->clear();
      monitor->on_server_found(kNewIp);
    }
    std::vector<std::string> expected = {"ca.fetch 192.168.77.20 8443"};
    expected.insert(expected.end(), followed.begin(), followed.end());
    if (c.expected.empty()) expected.insert(expected.begin(), status_call("disconnected"));
    EXPECT_THAT(recorded(), ElementsAreArray(expected));
    EXPECT_EQ(app.get_server_status().status, "connected");
    EXPECT_EQ(app.get_server_status().ip, kNewIp);
    EXPECT_EQ(app.current_home_url(), "https://192.168.77.20");
  }
}

TEST_F(AppTest, MonitorReportsBecomeStatusCalls) {
  struct Case {
    const char* name;
    bool last_load_failed;
    std::function<void(ServerWatch&)> report;
    std::string status;
    std::vector<std::string> expected;
    bool load_fails = false;  // the window's loads fail: the callback still returns normally
  };
  const Case cases[] = {
      {"lost",
       false,
       [](ServerWatch& m) { m.on_server_lost(); },
       "disconnected",
       {status_call("disconnected")}},
      {"back, page fine",
       false,
       [](ServerWatch& m) { m.on_server_back(); },
       "connected",
       {status_call("connected"), "last_load_failed"}},
      {"back after a failed load",
       true,
       [](ServerWatch& m) { m.on_server_back(); },
       "connected",
       {status_call("connected"), "last_load_failed", "load https://192.168.77.10", "sleep 1.5",
        kInject}},
      {"back, and the reload fails",
       true,
       [](ServerWatch& m) { m.on_server_back(); },
       "connected",
       {status_call("connected"), "last_load_failed", "load_url! https://192.168.77.10"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    TrovelaApp& app = make_app();
    launch(app);
    world->window->set_last_load_failed(c.last_load_failed);
    if (c.load_fails) world->window->fail("load_url");
    world->recorder->clear();
    EXPECT_NO_THROW(c.report(*world->monitor(0)));
    EXPECT_THAT(recorded(), ElementsAreArray(c.expected));
    EXPECT_EQ(app.get_server_status().status, c.status);
  }
}

TEST_F(AppTest, ReconnectSendsTheStatusAndChecksOnlyWithAMonitor) {
  TrovelaApp& app = make_app();
  // No launch has happened, so there is no monitor to ask and only the status changes.
  app.reconnect();
  EXPECT_THAT(recorded(), ElementsAre(status_call("reconnecting")));
  EXPECT_EQ(app.get_server_status().status, "reconnecting");

  world->recorder->clear();
  launch(app);
  world->recorder->clear();
  // A failing status call is ignored: the check still starts.
  world->window->fail("evaluate_js", "updateStatus");
  EXPECT_NO_THROW(app.reconnect());
  EXPECT_THAT(recorded(), ElementsAre("evaluate_js! window.updateStatus && "
                                      "window.updateStatus('reconnecting') launcher",
                                      "monitor.check_now"));
  // Stays this way until the monitor reports the outcome of its check.
  EXPECT_EQ(app.get_server_status().status, "reconnecting");
}

// ---- Window commands ------------------------------------------------------------------------

TEST_F(AppTest, ToggleThemeSendsHookThenAttribute) {
  TrovelaApp& app = make_app();
  app.toggle_theme();
  // The second call turns the theme back, which shows that it starts as "light" and is a plain
  // switch between two values.
  app.toggle_theme();
  EXPECT_EQ(app.current_theme(), "light");
  // The hook runs in the launcher world, where the control bar listens, and the attribute is set
  // from the page world. Both reach the same document.
  EXPECT_THAT(recorded(),
              ElementsAre("js[launcher] window.onThemeChange && window.onThemeChange('dark')",
                          "js[page] document.documentElement.setAttribute('data-theme', 'dark')",
                          "js[launcher] window.onThemeChange && window.onThemeChange('light')",
                          "js[page] document.documentElement.setAttribute('data-theme', 'light')"));

  // A failing hook call passes out and skips the attribute; the flip stays.
  world->recorder->clear();
  world->window->fail("evaluate_js", "onThemeChange", "ReferenceError");
  EXPECT_THROW(app.toggle_theme(), WindowError);
  EXPECT_EQ(app.current_theme(), "dark");
  // The failed hook call is recorded as "evaluate_js!", so a count of 0 for the plain name proves
  // that the attribute call was never made.
  EXPECT_EQ(world->recorder->count("evaluate_js"), 0U);
}

TEST_F(AppTest, SimpleCommandsIssueOneOperationAndPassFailuresOut) {
  struct Case {
    const char* name;
    void (TrovelaApp::*command)();
    std::string op;      // the window operation the command issues
    std::string needle;  // its argument, for the failure
    std::string expected;
  };
  const Case cases[] = {
      {"go_back", &TrovelaApp::go_back, "evaluate_js", "history.back()", "js[page] history.back()"},
      {"go_forward", &TrovelaApp::go_forward, "evaluate_js", "history.forward()",
       "js[page] history.forward()"},
      {"minimize", &TrovelaApp::minimize, "minimize", "", "minimize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    TrovelaApp& app = make_app();
    (app.*c.command)();
    EXPECT_THAT(recorded(), ElementsAre(c.expected));  // never an injection

    world->window->fail(c.op, c.needle, "gone");
    EXPECT_THROW((app.*c.command)(), WindowError);
  }
}

TEST_F(AppTest, GoHomeWaitsAndInjectsOnTheCallersThread) {
  TrovelaApp& app = make_app();
  launch(app);
  world->recorder->clear();
  app.go_home();
  const auto events = world->recorder->events();
  EXPECT_THAT(lines(events), ElementsAre("load https://192.168.77.10", "sleep 1", kInject));
  // Checks that no thread is started: the caller is blocked through the wait and the injection.
  for (const Event& event : events) EXPECT_EQ(event.thread, std::this_thread::get_id());

  // A failed load skips the wait and the injection.
  world->recorder->clear();
  world->window->fail("load_url");
  EXPECT_THROW(app.go_home(), WindowError);
  EXPECT_THAT(recorded(), ElementsAre("load_url! https://192.168.77.10"));
}

TEST_F(AppTest, RefreshReturnsAtOnceAndInjectsLaterOnAnotherThread) {
  TrovelaApp& app = make_app();
  // Holds the re-inject thread inside its sleep until the test has seen refresh return, which
  // makes the order certain without depending on timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  world->on_sleep = [released](double seconds) {
    // The limit of ten seconds keeps the thread from hanging if the release never comes. Other
    // waits are not held up.
    if (seconds == 1.5) released.wait_for(std::chrono::seconds(10));
  };
  app.refresh();
  // The call has returned while the re-inject thread still waits.
  ASSERT_TRUE(world->recorder->wait_for_count("sleep", 1));
  EXPECT_THAT(recorded(), ElementsAre("js[page] location.reload()", "sleep 1.5"));
  release.set_value();
  // The size is tested first, because the predicate also runs while the log is still shorter and
  // events[2] would then be out of range.
  ASSERT_TRUE(world->recorder->wait_for([](const std::vector<Event>& events) {
    return events.size() == 3 && line(events[2]) == kInject;
  }));
  const auto events = world->recorder->events();
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  // The reload is issued by the caller but the injection is not, so page script is not kept
  // waiting for 1.5 seconds.
  EXPECT_NE(events[2].thread, std::this_thread::get_id());
}

TEST_F(AppTest, FailedReloadStartsNoReinjectThread) {
  TrovelaApp& app = make_app();
  world->window->fail("evaluate_js", "location.reload()");
  EXPECT_THROW(app.refresh(), WindowError);
  world->window->clear_failures();
  // A second, working reload: once its injection is seen, exactly one thread has run.
  app.refresh();
  ASSERT_TRUE(world->recorder->wait_for([](const std::vector<Event>& events) {
    return !events.empty() && line(events.back()) == kInject;
  }));
  // A thread wrongly started by the failed reload would have recorded a sleep of its own.
  EXPECT_EQ(world->recorder->count("sleep"), 1U);
  EXPECT_THAT(recorded(), ElementsAre("evaluate_js! location.reload() page",
                                      "js[page] location.reload()", "sleep 1.5", kInject));
}

TEST_F(AppTest, CloseStopsTheMonitorThenDestroysTheWindow) {
  struct Case {
    const char* name;
    bool window;
    bool monitor;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"window and monitor", true, true, {"monitor.stop", "destroy"}},
      {"window before launch", true, false, {"destroy"}},
      {"monitor without window", false, true, {"monitor.stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = test::make_world();
    TrovelaApp& app = make_app(c.window);
    if (c.monitor) {
      // Without a window the setup page is never shown; the road is driven from discovery on.
      app._on_discovered(app.current_attempt(), ServerInfo{kIp});
      world->cert_complete()(checked_ca());
      ASSERT_EQ(world->monitor_count(), 1U);
    }
    world->recorder->clear();
    app.close_app();
    EXPECT_THAT(recorded(), ElementsAreArray(c.expected));
  }
}

TEST_F(AppTest, TheDesktopsCloseRequestClosesLikeTheCloseButton) {
  TrovelaApp& app = make_app();
  launch(app);
  world->recorder->clear();
  // run() has registered this handler on the window; the shell calls it instead of destroying the
  // window itself.
  const auto handler = world->window->close_handler();
  ASSERT_TRUE(handler);
  handler();
  EXPECT_THAT(recorded(), ElementsAre("monitor.stop", "destroy"));
}

TEST_F(AppTest, WithoutAWindowOnlyFieldsChange) {
  TrovelaApp& app = make_app(/*with_window=*/false);
  ::testing::internal::CaptureStdout();
  app._on_loaded();
  EXPECT_EQ(app.current_phase(), "setup");
  app.go_home();
  app.go_back();
  app.go_forward();
  app.refresh();
  app.minimize();
  app.toggle_theme();
  app._update_step(app.current_attempt(), SetupStep::DOWNLOADING, 30, "Downloading...");
  app._inject_control_bar();
  app._on_discovered(app.current_attempt(), ServerInfo{kIp});
  world->cert_complete()(checked_ca());
  app.reconnect();
  const std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(output, "[App] Window Loaded\n[App] Server: 192.168.77.10\n");  // no injection line
  EXPECT_EQ(app.current_theme(), "dark");
  EXPECT_EQ(app.current_phase(), "running");
  EXPECT_EQ(app.get_server_status().status, "reconnecting");
  EXPECT_THAT(recorded(),
              ElementsAre("sleep 2", "sleep 0.3", "cert.start 192.168.77.10 8443", "sleep 0.5",
                          "monitor.create", "monitor.set_server_ip 192.168.77.10", "monitor.start",
                          "monitor.check_now"));
}

TEST_F(AppTest, InjectionPrintsItsOutcomeAndLaunchGoesOn) {
  TrovelaApp& app = make_app();
  ::testing::internal::CaptureStdout();
  app._inject_control_bar();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[App] Control Bar Injected\n");
  const auto events = world->recorder->events();
  // Guards the index below.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].arg, embedded::control_bar_js);
  EXPECT_EQ(events[0].arg2, "launcher");

  // A failed injection prints the failure's text; the launch still starts the monitor.
  world->window->fail("evaluate_js", std::string(embedded::control_bar_js.substr(0, 64)),
                      "ReferenceError: document is not defined");
  ::testing::internal::CaptureStdout();
  // The fault matches only scripts containing the first 64 characters of the control bar, so setup
  // updates still pass and the launch gets as far as its injection.
  launch(app);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[App] Injection Error: ReferenceError: document is not defined\n"));
  EXPECT_EQ(world->recorder->count("monitor.start"), 1U);
}

TEST_F(AppTest, WebProcessReloadReinjectsOnlyWhileRunning) {
  TrovelaApp& app = make_app();
  const auto handler = world->window->reload_handler();
  ASSERT_TRUE(handler);
  // Before the launch the window shows a local page, which has no control bar to restore, so the
  // handler must do nothing.
  handler();
  EXPECT_THAT(recorded(), IsEmpty());

  launch(app);
  world->recorder->clear();
  handler();
  // Only the wait and the injection: the shell has already reloaded the page, and loading it again
  // here would do the work twice.
  EXPECT_THAT(recorded(), ElementsAre("sleep 1.5", kInject));
}

TEST_F(AppTest, AGivenUpPageGoesBackToSetupWithItsErrorAndRetriesByItself) {
  TrovelaApp& app = make_app();
  const auto handler = world->window->page_lost_handler();
  ASSERT_TRUE(handler);
  handler("the page's web process crashed 6 times in a row");  // before the launch: no effect
  EXPECT_THAT(recorded(), IsEmpty());

  launch(app);
  world->recorder->clear();
  ::testing::internal::CaptureStdout();
  handler("the page's web process stopped answering 6 times in a row");
  const std::string output = ::testing::internal::GetCapturedStdout();
  const std::string error =
      "The application page stopped working (the page's web process stopped answering 6 times in "
      "a row)";
  EXPECT_THAT(output, HasSubstr("[App] Trying setup again in "));
  EXPECT_THAT(recorded(),
              ElementsAre("monitor.stop", "load " + (root / "base" / "ui" / "setup.html").string(),
                          "sleep 0.5", "js[page] " + std::string(kLogoScript),
                          error_update(error, kIp), retry_call(20000)));
  EXPECT_EQ(app.current_phase(), "setup");
  EXPECT_EQ(app.get_server_status().status, "disconnected");
  EXPECT_EQ(app.get_setup_state().step, "error");

  // The automatic retry's road launches again, with a monitor of its own.
  app.retry_setup();
  ASSERT_EQ(world->discovery_count(), 2U);
  drive_road(1);
  EXPECT_EQ(world->monitor_count(), 2U);
  EXPECT_EQ(app.current_phase(), "running");
}

// ---- Threads --------------------------------------------------------------------------------

// Eight threads against one controller: bridge calls, retries (the user's and automatic ones),
// step updates, status updates and monitor reports. Every answer of get_setup_state must be the
// four fields of one update (or a retry's idle step over the previous three), and everything must
// finish.
TEST_F(AppTest, ConcurrentCallsKeepTheSetupStateWholeAndNeverDeadlock) {
  world->real_sleep = std::chrono::microseconds(50);
  TrovelaApp& app = make_app();
  go_to_setup(app);
  app._on_discovered(app.current_attempt(), ServerInfo{kIp});
  app._start_monitor(kIp);
  ASSERT_EQ(world->monitor_count(), 1U);
  const std::shared_ptr<ServerWatch> monitor = world->monitor(0);

  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    std::atomic<int> checked{0};
    std::atomic<int> mixed{0};
  };
  auto shared = std::make_shared<Shared>();
  auto step_of = [](int k) { return static_cast<SetupStep>(k % 7); };
  auto check = [shared, step_of](const std::string& step, int progress, const std::string& message,
                                 const std::string& error) {
    bool whole = false;
    if (message.size() > 1 && message[0] == 'm') {
      const int k = std::stoi(message.substr(1));
      whole = progress == k && error == "e" + std::to_string(k) &&
              (step == step_word(step_of(k)) || step == "idle");
    } else if (message == "Scanning network...") {
      whole = progress == 0 && error.empty() && (step == "discovering" || step == "idle");
    } else if (message == "Connecting...") {
      whole = progress == 0 && error.empty() && (step == "downloading" || step == "idle");
    } else if (message.empty()) {
      whole = progress == 0 && error == "lost" && (step == "error" || step == "idle");
    }
    ++shared->checked;
    if (!whole) ++shared->mixed;
  };

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, w = world, monitor, shared, check, step_of, t, deadline] {
      for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
        switch ((t + i) % 8) {
          case 0: {
            const int k = (t * kRounds + i) % 101;
            app._update_step(app.current_attempt(), step_of(k), k, "m" + std::to_string(k),
                             "e" + std::to_string(k));
            break;
          }
          case 1: {
            const SetupState state = app.get_setup_state();
            check(state.step, state.progress, state.message, state.error);
            break;
          }
          case 2: {
            const nlohmann::json state = app.api.call("get_setup_state");
            check(state.at("step").get<std::string>(), state.at("progress").get<int>(),
                  state.at("message").get<std::string>(), state.at("error").get<std::string>());
            break;
          }
          case 3:
            if (i % 16 == 11) {
              // A failed discovery and its automatic retry, on the retry timer's thread.
              app._on_discovery_error(app.current_attempt(), "lost");
              w->advance(std::chrono::minutes(5));
            } else {
              app.api.call(i % 16 == 3 ? "retry_setup" : "get_server_status");
            }
            break;
          case 4:
            monitor->on_server_lost();
            break;
          case 5:
            monitor->on_server_found("10.0.0." + std::to_string(2 + t));
            break;
          case 6:
            app.api.call("reconnect");
            monitor->on_server_back();
            break;
          default:
            app.api.call("toggle_theme");
            app.api.call("go_back");
            break;
        }
      }
      std::lock_guard lock(shared->mutex);
      ++shared->finished;
      shared->done.notify_all();
    });
  }
  bool all_done = false;
  {
    std::unique_lock lock(shared->mutex);
    all_done = shared->done.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return shared->finished == kThreads; });
  }
  for (std::thread& thread : threads) all_done ? thread.join() : thread.detach();
  ASSERT_TRUE(all_done) << "the threads did not finish: a deadlock";
  EXPECT_GT(shared->checked.load(), 0);
  EXPECT_EQ(shared->mixed.load(), 0);
  std::printf("stress: %d state reads checked, %zu window operations, %zu discovery clients\n",
              shared->checked.load(), world->recorder->events().size(), world->discovery_count());
}

}  // namespace
}  // namespace trovela
