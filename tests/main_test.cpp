#include "main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "support/fake_app_services.h"
#include "support/main_banner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using test::kBanner;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

class MainTest : public ::testing::Test {
 protected:
  test::TempDir temp{"trovela_main_test."};
  fs::path dir = temp.path();
};

TEST_F(MainTest, BannerIsFourExactLines) {
  ::testing::internal::CaptureStdout();
  print_banner();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kBanner);
}

// Packaged mode points both TLS bundle variables, which the child processes inherit, at the
// package's bundle and says so; a development build leaves them unset.
TEST_F(MainTest, ProcessPreparationSetsTheBundleOnlyInPackagedMode) {
  struct Case {
    const char* name;
    bool frozen;
  };
  for (const Case& c : {Case{"development", false}, Case{"packaged", true}}) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.unset("SSL_CERT_FILE");
    env.unset("CURL_CA_BUNDLE");
    config::initialize_with(dir / c.name, dir / "tmp", c.frozen);
    ::testing::internal::CaptureStdout();
    prepare_process();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const char* ssl = std::getenv("SSL_CERT_FILE");
    const char* curl = std::getenv("CURL_CA_BUNDLE");
    if (!c.frozen) {
      EXPECT_EQ(ssl, nullptr);
      EXPECT_EQ(curl, nullptr);
      EXPECT_EQ(out, "");
      continue;
    }
    const std::string bundle = config::packaged_ca_bundle().string();
    ASSERT_FALSE(bundle.empty());
    ASSERT_NE(ssl, nullptr);
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(ssl, bundle);
    EXPECT_EQ(curl, bundle);
    // One line, with the very path that both variables carry.
    EXPECT_EQ(out, "[SSL] Cert path: " + bundle + "\n");
  }
}

// A failure inside the guard, in a start of its own (tests/programs/entry_child.cpp): the
// message, the failure's details on standard error, the prompt without a line break, and status
// 1 at once when standard input is at its end.
TEST_F(MainTest, FatalStartUpFailureEndsAtThePromptWithStatusOne) {
  struct Case {
    const char* name;  // the child's case
    bool in_factory;   // thrown by the shell factory, before any window
    std::string error_line;
    std::string kind;
  };
  const Case cases[] = {
      {"window", false, "Error: cannot open display\n", "kind: trovela::WindowError"},
      {"int", false, "Error: unknown failure of kind int\n", "kind: int"},
      {"factory", true, "Error: no shell\n", "kind: std::runtime_error"},
  };
  fs::create_directories(dir / "tmp");
  // The child's window size: the system's screen where the system tells it (Windows), else the
  // default, since the child's shell cannot tell either.
  make_process_dpi_aware();
  const auto [width, height] = system_screen_size().value_or(std::pair{1024, 768});
  const std::string resolution_line =
      "[App] Screen Resolution: " + std::to_string(width) + "x" + std::to_string(height) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    const ProcessResult child =
        run_process(TROVELA_ENTRY_CHILD, {c.name, (dir / "tmp").string()}, options);
    ASSERT_TRUE(child.started) << child.error;
    // A Windows program's standard streams are in text mode, which writes each line end as CR LF.
    const std::string out = without_carriage_returns(child.out);
    const std::string err = without_carriage_returns(child.err);
    ASSERT_FALSE(child.timed_out) << out << err;
    EXPECT_EQ(child.exit_code, 1) << out << err;
    EXPECT_THAT(out, StartsWith(kBanner));
    EXPECT_THAT(out, EndsWith(c.error_line + "Press Enter to exit..."));
    if (!c.in_factory) {
      EXPECT_THAT(out, HasSubstr(resolution_line));
    }
    EXPECT_THAT(err, HasSubstr(c.kind));
    EXPECT_THAT(err, HasSubstr("call chain"));
  }
}

// Fake entry services that write each side effect into `steps`; the controller runs against
// the fake world, and its screen-size question is recorded too.
EntryServices recording_services(std::vector<std::string>& steps,
                                 const std::shared_ptr<test::FakeWorld>& world) {
  EntryServices services;
  services.set_environment = [&steps](const std::string& name, const std::string& value) {
    steps.push_back("env " + name + "=" + value);
  };
  services.make_dpi_aware = [&steps] { steps.emplace_back("dpi"); };
  services.self_test = [&steps] { steps.emplace_back("self-test"); };
  services.initialize_config = [&steps] { steps.emplace_back("config"); };
  services.make_controller = [&steps, world](std::shared_ptr<WindowShell> shell) -> TrovelaApp& {
    steps.emplace_back("controller");
    AppServices app = world->services();
    app.screen_size = [&steps]() -> std::optional<std::pair<int, int>> {
      steps.emplace_back("screen");
      return std::nullopt;
    };
    return test::keep_alive(std::make_unique<TrovelaApp>(std::move(shell), app));
  };
  services.wait_for_enter = [&steps] { steps.emplace_back("wait for enter"); };
  services.claim_session = [] { return InstanceClaim{}; };
  return services;
}

// Every side effect of the entry, in order: the DPI call comes before anything reads the
// screen, the bundle's variables only in packaged mode, the prompt's wait only on the fatal
// path.
TEST_F(MainTest, EntrySideEffectsComeInOrder) {
  struct Case {
    const char* name;
    bool frozen;
    bool window_fails;
    std::vector<std::string> expected;
    int status;
  };
  config::initialize_with(dir / "base", dir / "tmp", /*frozen=*/true);
  const std::string bundle = config::packaged_ca_bundle().string();
  const std::vector<std::string> road = {"dpi",   "self-test",  "config",
                                         "shell", "controller", "screen"};
  std::vector<std::string> packaged = {"env SSL_CERT_FILE=" + bundle,
                                       "env CURL_CA_BUNDLE=" + bundle};
  packaged.insert(packaged.end(), road.begin(), road.end());
  std::vector<std::string> fatal = road;
  fatal.emplace_back("wait for enter");
  const Case cases[] = {
      {"development", false, false, road, 0},
      {"packaged", true, false, packaged, 0},
      {"window fails", false, true, fatal, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::initialize_with(dir / "base", dir / "tmp", c.frozen);
    std::vector<std::string> steps;
    const auto world = test::make_world();
    if (c.window_fails) {
      world->shell->create_failure = [] { throw WindowError("cannot open display"); };
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = launcher_main(
        [&]() -> std::shared_ptr<WindowShell> {
          steps.emplace_back("shell");
          return world->shell;
        },
        recording_services(steps, world));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(steps, c.expected);
    EXPECT_THAT(out,
                StartsWith(c.frozen ? "[SSL] Cert path: " + bundle + "\n" + kBanner : kBanner));
    if (c.window_fails) {
      EXPECT_THAT(out, EndsWith("Error: cannot open display\nPress Enter to exit..."));
      EXPECT_THAT(err, HasSubstr("kind: trovela::WindowError"));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// What the session's claim decides: another launcher running ends this start at once (one
// line), a claim that cannot be tried still starts the launcher (with a warning).
TEST_F(MainTest, SessionClaimDecidesWhetherTheLauncherStarts) {
  struct Case {
    const char* name;
    InstanceClaim::Kind kind;
    bool shown;
    std::string error;
    std::string first_line;
    bool starts;
  };
  const Case cases[] = {
      {"another one shown", InstanceClaim::Kind::other_running, true, "",
       "[App] Trovela already runs in this session; asked it to show itself\n", false},
      {"another one silent", InstanceClaim::Kind::other_running, false, "timed out",
       "[App] Trovela already runs in this session; it did not answer (timed out)\n", false},
      {"lock unavailable", InstanceClaim::Kind::unavailable, false, "no runtime directory",
       "[App] Warning: cannot tell whether Trovela already runs: no runtime directory\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::initialize_with(dir / "base", dir / "tmp", /*frozen=*/false);
    std::vector<std::string> steps;
    const auto world = test::make_world();
    EntryServices services = recording_services(steps, world);
    services.claim_session = [&c] {
      InstanceClaim claim;
      claim.kind = c.kind;
      claim.shown = c.shown;
      claim.error = c.error;
      return claim;
    };
    ::testing::internal::CaptureStdout();
    const int status = session_launcher_main([&] { return world->shell; }, services);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_THAT(out, StartsWith(c.first_line));
    if (c.starts) {
      EXPECT_THAT(steps, ::testing::Contains("controller"));
      EXPECT_THAT(out, HasSubstr(kBanner));
    } else {
      EXPECT_EQ(out, c.first_line);
      EXPECT_THAT(steps, ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace trovela
