// The built .deb as a till runs it: unpacked into a throwaway root (dpkg-deb -x), started from
// there in packaged mode by a normal user (nobody, with a fresh home, runtime and temporary
// directory and the stock user PATH) on a private X display, at 192.168.77.10 of a private
// virtual LAN with the demo server at 192.168.77.20. Nothing here reaches the machine's own
// network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/lan_till_fixture.h"

namespace fs = std::filesystem;
using namespace trovela::test;

namespace {

constexpr auto kLaunchDeadline = 90s;

class InstalledPackage : public LanTillTest {
 protected:
  InstalledPackage()
      : LanTillTest(
            {.root_skip = "the package test needs root (network namespaces, another user); skipped",
             .folder_prefix = "trovela-package-",
             .folder_named_after_test = false,
             .session_folder = "user",
             .lan_prefix = "pk",
             .demo_server = TROVELA_E2E_SERVER}) {}

  void check_prerequisites() override {
    ASSERT_TRUE(fs::exists(TROVELA_PACKAGE_DEB)) << TROVELA_PACKAGE_DEB << " was not built";
  }

  void SetUp() override {
    LanTillTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(run_child({"dpkg-deb", "-x", TROVELA_PACKAGE_DEB, root().string()}, 60s), 0);
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path installed() const { return root() / "usr/bin/trovela"; }
  fs::path server_log() const { return dir_ / "server.log"; }

  // On top of the session's clean environment. In a sanitizer build: no leak reports on GLib's
  // lifetime allocations.
  static std::vector<std::string> user_env() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"NO_AT_BRIDGE=1",
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"};
  }

  void start_server() {
    ASSERT_TRUE(
        start_demo_server(kServerIp, {"--log", server_log().string()}, dir_ / "server.out"));
  }

  // The installed launcher on a private display of the session's user.
  void start_launcher() { start_launcher_on_display(installed().string(), user_env()); }

  // A later start of the installed launcher in the same session; its exit status.
  int start_again(const fs::path& output) {
    std::vector<std::string> env = user_env();
    env.push_back("DISPLAY=" + display_);
    return run_child(lan_->in(kClientIp, session_->command({installed().string()}, env)), 20s,
                     output);
  }

  // Runs argv inside the client's namespace on the launcher's display, as root; its output.
  std::string on_display(const std::vector<std::string>& argv) {
    std::vector<std::string> full{"env", "DISPLAY=" + display_};
    full.insert(full.end(), argv.begin(), argv.end());
    const fs::path out = dir_ / "command.out";
    fs::remove(out);
    run_child(lan_->in(kClientIp, full), 20s, out);
    return read_file(out);
  }

  bool server_saw(const std::function<bool(const Record&)>& pred) const {
    const auto records = read_records(server_log());
    return std::any_of(records.begin(), records.end(), pred);
  }
};

TEST_F(InstalledPackage, SelfTestFirstThenTheApplicationAndOneLauncherPerSession) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_TRUE(wait_line("[App] Control Bar Injected", kLaunchDeadline))
      << "the installed launcher did not reach the application";

  // Packaged mode: the shipped CA bundle, the banner, then the self-test block, and only then
  // the window.
  const std::vector<std::string> lines = split_lines(launcher_->output());
  const std::string rule(40, '=');
  const std::string echo_url = TROVELA_SELF_TEST_ECHO_URL;
  const bool echo_on_lan = echo_url.find("//192.168.77.") != std::string::npos;
  const std::vector<std::string> opening = {
      "[SSL] Cert path: " + (root() / "usr/share/trovela/certs/cacert.pem").string(),
      std::string(50, '='),
      "      \xF0\x9F\x9B\x92 Trovela Desktop Launcher",
      "         FULLSCREEN MODE",
      std::string(50, '='),
      "",
      rule,
      "[TEST] Frozen App Network Diagnostics",
      rule,
  };
  ASSERT_GE(lines.size(), opening.size());
  for (std::size_t i = 0; i < opening.size(); ++i) EXPECT_EQ(lines[i], opening[i]) << i;
  // Local address detection may print lines of its own before the tests' lines.
  auto after_block = std::find(lines.begin() + opening.size(), lines.end(), rule);
  ASSERT_NE(after_block, lines.end());
  const std::vector<std::string> tests(after_block - 4, after_block);
  EXPECT_EQ(tests[0], std::string("[TEST] Local IP: ") + kClientIp);
  if (echo_on_lan) {
    EXPECT_TRUE(tests[1].starts_with("[TEST] HTTP request: OK (status ")) << tests[1];
  } else {
    EXPECT_TRUE(tests[1].starts_with("[TEST] HTTP request: ")) << tests[1];
  }
  EXPECT_EQ(tests[2], "[TEST] UDP socket: OK");
  EXPECT_EQ(tests[3], "[TEST] TCP socket: OK");
  const auto first_app = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("[App]"); });
  EXPECT_GT(first_app, after_block) << "the window came before the self-test";
  if (echo_on_lan) {
    EXPECT_TRUE(server_saw([](const Record& r) {
      return r.protocol == "http" && r.target == "/ip" && r.peer_ip == kClientIp;
    })) << "the self-test never asked the demo server";
  }
  EXPECT_TRUE(server_saw([](const Record& r) {
    return r.protocol == "https" && r.target == "/" && r.peer_ip == kClientIp && r.outcome == "200";
  })) << "the application was never loaded";
  // The user's own stores, no one else's.
  EXPECT_TRUE(fs::exists(dir_ / "user/tmp/trovela_certs/ca_192_168_77_20.crt"));
  struct stat info{};
  ASSERT_EQ(::stat((dir_ / "user/run/trovela.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, session_->user().uid);

  // A second start in the same session: one line, status 0, and the running launcher's window
  // comes back from minimised.
  const std::string found =
      on_display({"xdotool", "search", "--onlyvisible", "--name", "^Trovela$"});
  const std::string window = without_space(found.substr(0, found.find('\n')));
  ASSERT_FALSE(window.empty()) << "no launcher window on the display";
  on_display({"xdotool", "windowminimize", window});
  auto state = [&] { return on_display({"xprop", "-id", window, "_NET_WM_STATE"}); };
  ASSERT_TRUE(
      wait_for([&] { return state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 10s))
      << state();
  const fs::path second_out = dir_ / "second.out";
  EXPECT_EQ(start_again(second_out), 0);
  EXPECT_EQ(read_file(second_out),
            "[App] Trovela already runs in this session; asked it to show itself\n");
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string now = state();
        return now.find("_NET_WM_STATE_HIDDEN") == std::string::npos &&
               now.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
      },
      10s))
      << state();
  EXPECT_TRUE(launcher_->running()) << "the running launcher was disturbed";
}

}  // namespace

int main(int argc, char** argv) { return run_lan_till_tests(argc, argv); }
