// End-to-end tests of the real trovela program on a private virtual LAN: the launcher runs at
// 192.168.77.10 as a normal user (nobody, the stock user PATH, no stand-in tools) on a private
// X display of that user, the demo server (root) at 192.168.77.20 (and .21 once it has
// "moved"). Everything the launcher does is observed from outside: its console lines, the
// demo server's request records, the reports of the demo page's own script, screenshots.
//
// The broadcasts and subnet scans of these tests never leave the LAN's namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lan_till_fixture.h"

namespace fs = std::filesystem;
using namespace trovela::test;

namespace {

constexpr const char* kMovedIp = "192.168.77.21";

// The waits of the build under test (shortened in a test build, see tests/e2e.cmake).
constexpr auto kDiscoveryTimeout = std::chrono::seconds(TROVELA_E2E_DISCOVERY_TIMEOUT);
constexpr auto kMonitorInterval = std::chrono::seconds(TROVELA_E2E_MONITOR_INTERVAL);
// Splash, setup pacing, an unanswered discovery query, a scan of the /24, the certificate
// steps, the load and the 1.5 s before the injection, with room for a slow debug build.
constexpr auto kLaunchDeadline = 60s + kDiscoveryTimeout;
// The next check comes at most one interval after the previous one; a failed check's scan
// takes a few seconds more.
constexpr auto kMonitorDeadline = kMonitorInterval + 40s;

// The screen of tests/support/with_display.sh.
constexpr int kScreenWidth = 1280;

int to_int(const std::string& text) { return std::atoi(text.c_str()); }

// Pixels darker than 0x40 on every channel in the top `rows` rows.
int dark_pixels_in_top_rows(const Image& image, int rows) {
  int count = 0;
  for (int y = 0; y < std::min(rows, image.height); ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                              static_cast<std::size_t>(x)) *
                             3;
      count += image.rgb[at] < 0x40 && image.rgb[at + 1] < 0x40 && image.rgb[at + 2] < 0x40;
    }
  }
  return count;
}

class LauncherOnLan : public LanTillTest {
 protected:
  LauncherOnLan()
      : LanTillTest(
            {.root_skip = "end-to-end tests need root (network namespaces, port 443); skipped",
             .folder_prefix = "trovela-e2e-",
             .lan_prefix = "e2e",
             .server_ips = {kServerIp, kMovedIp},
             .demo_server = TROVELA_E2E_SERVER}) {}

  void check_prerequisites() override {
    for (const fs::path& binary : {fs::path(TROVELA_E2E_LAUNCHER), fs::path(TROVELA_E2E_SERVER)}) {
      ASSERT_TRUE(fs::exists(binary)) << binary << " is not built";
    }
  }

  fs::path data_dir() const { return dir_ / "server-data"; }
  fs::path server_log(const std::string& ip) const { return dir_ / ("server-" + ip + ".log"); }

  // Starts the demo server at ip and waits until it has bound its ports.
  ChildProcess* start_server(const std::string& ip, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments{"--data-dir", data_dir().string(), "--log",
                                       server_log(ip).string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    start_demo_server(ip, arguments,
                      dir_ / ("server-" + ip + "-" + std::to_string(servers_.size()) + ".out"));
    return servers_.back().get();
  }

  // Starts the launcher as the session's user, on a display of that user's own (started by
  // the display wrapper inside the client's namespace), with the stock user PATH and no
  // stand-in tools: update-ca-certificates is the system's own, which a normal user cannot
  // make change the host's trust store.
  enum class Session { x11, wayland };

  void start_launcher(Session kind = Session::x11, const std::vector<std::string>& as_root = {}) {
    start_launcher_on_display(
        TROVELA_E2E_LAUNCHER, {"TROVELA_USE_DISPLAY=0", "TROVELA_WAYLAND_SCREENSHOTS=1"},
        kind == Session::wayland ? DisplayKind::wayland : DisplayKind::x11, as_root);
  }

  // Seconds from the launcher's exec to the first HTTPS GET / from it in the records of the
  // server at server_ip; nothing when either is missing.
  std::optional<double> road_seconds(const std::string& server_ip) const {
    const double exec_time = exec_time_of(*session_);
    if (exec_time <= 0) return std::nullopt;
    for (const Record& record : read_records(server_log(server_ip))) {
      if (record.protocol == "https" && record.method == "GET" && record.target == "/" &&
          record.peer_ip == kClientIp && record.time > 0) {
        return record.time - exec_time;
      }
    }
    return std::nullopt;
  }

  // Waits for a record of the demo server at server_ip, from its `after`-th on, that
  // satisfies pred.
  std::optional<Record> wait_record(const std::string& server_ip,
                                    const std::function<bool(const Record&)>& pred,
                                    Clock::duration timeout, std::size_t after = 0) {
    std::optional<Record> found;
    wait_for(
        [&] {
          const std::vector<Record> records = read_records(server_log(server_ip));
          for (std::size_t i = after; i < records.size(); ++i) {
            if (pred(records[i])) {
              found = records[i];
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // A report of the demo page, shown in the launcher's window, whose query holds all of
  // `members`; only reports newer than `after` records count.
  std::optional<Record> wait_report(const std::string& server_ip,
                                    const std::map<std::string, std::string>& members,
                                    Clock::duration timeout, std::size_t after = 0) {
    return wait_record(
        server_ip,
        [&](const Record& record) {
          if (record.protocol != "https" || record.peer_ip != kClientIp ||
              !record.target.starts_with("/report?")) {
            return false;
          }
          const auto query = record.query();
          return std::all_of(members.begin(), members.end(), [&](const auto& member) {
            const auto it = query.find(member.first);
            return it != query.end() && it->second == member.second;
          });
        },
        timeout, after);
  }

  std::size_t record_count(const std::string& server_ip) const {
    return read_records(server_log(server_ip)).size();
  }

  // Runs a program on the launcher's display, inside the client's namespace.
  int on_display(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
    return run_child(lan_->in(kClientIp, argv), 20s);
  }

  // What the screen shows changes when the launcher and WebKit get round to it, which on a
  // loaded machine or in a sanitizer build may be seconds: screenshots are taken until one
  // shows what `seen` looks for, or `timeout` has passed. `prepare`, when set, runs before each
  // (to bring the bar in again: it slides out 3 s after the pointer left the top edge). The
  // last one is kept as the phase's picture and in `last`; true when it showed it.
  bool screenshot_until(const std::string& phase, const std::function<bool(const Image&)>& seen,
                        Clock::duration timeout, Image& last,
                        const std::function<void()>& prepare = {}) {
    const int number = ++shots_;
    return wait_for(
        [&] {
          if (prepare) prepare();
          last = Image{};
          return last.load_ppm(shoot(phase, number)) && seen(last);
        },
        timeout, 100ms);
  }

  void move_pointer(int x, int y) {
    on_display({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  }
  void click(int x, int y) {
    on_display({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }
  // The bar slides in when the pointer moves within 10 px of the top edge.
  void pointer_to_top_edge() {
    move_pointer(kScreenWidth / 2 - 40, 40);
    move_pointer(kScreenWidth / 2, 3);
  }

  // Waits for the road to the application and checks the console lines on it, in order.
  void expect_launch(const std::string& discovery_line) {
    const auto loaded = wait_line("[App] Window Loaded", 30s);
    ASSERT_TRUE(loaded) << "the window never loaded";
    const auto found = wait_line(discovery_line, kLaunchDeadline, *loaded);
    ASSERT_TRUE(found) << "no \"" << discovery_line << "\"";
    const auto saved = wait_line("[Cert] ✅ Saved: ", 30s, *found);
    ASSERT_TRUE(saved) << "the certificate was not saved";
    const auto injected = wait_line("[App] Control Bar Injected", 30s, *saved);
    ASSERT_TRUE(injected) << "the control bar was not injected";
  }
};

// The road from start to the server's application, by each way of finding the server and
// with each form of the CA certificate.
struct RoadCase {
  const char* name;
  std::vector<std::string> server_options;
  const char* discovery_line;
  bool udp_answered;
  friend void PrintTo(const RoadCase& road, std::ostream* out) { *out << road.name; }
};

class RoadToTheApplication : public LauncherOnLan, public testing::WithParamInterface<RoadCase> {};

TEST_P(RoadToTheApplication, ReachesTheShopWithTheBar) {
  const RoadCase& road = GetParam();
  start_server(kServerIp, road.server_options);
  ASSERT_NO_FATAL_FAILURE(start_launcher());

  ASSERT_TRUE(wait_line("[App] Window Loaded", 30s));
  std::this_thread::sleep_for(700ms);  // let the first frame paint
  screenshot("splash");
  ASSERT_TRUE(wait_line("[Discovery] Sending UDP broadcast", 30s));
  std::this_thread::sleep_for(300ms);
  screenshot("setup");

  ASSERT_NO_FATAL_FAILURE(expect_launch(road.discovery_line));
  const std::string console = out();
  EXPECT_NE(console.find(std::string("[Cert] ✅ Saved: ") + (dir_ / "tmp/trovela_certs").string()),
            std::string::npos)
      << "the certificate is stored outside the temporary directory";
  // A normal user's PATH has no sbin directory; the tool is found there all the same, and as a
  // normal user it cannot update the system store, which does not stop the road.
  EXPECT_NE(console.find("[Cert] System trust store not updated (the launcher's window trusts "
                         "the server on its own): /usr/sbin/update-ca-certificates failed with "
                         "status "),
            std::string::npos);
  if (const std::optional<double> seconds = road_seconds(kServerIp)) {
    std::cout << "[ FIGURE   ] " << road.name << ": exec to the first HTTPS GET / as "
              << session_->user().name << ": " << *seconds << " s\n";
  }

  // What the server was asked, in order: discovery (when it answers it), the certificate,
  // then the application over HTTPS, all from the launcher's address.
  const std::vector<Record> records = read_records(server_log(kServerIp));
  auto first = [&](const std::function<bool(const Record&)>& pred) {
    const auto it = std::find_if(records.begin(), records.end(), pred);
    return it == records.end() ? -1 : static_cast<int>(it - records.begin());
  };
  const int discovery = first([](const Record& r) {
    return r.protocol == "udp" && r.method == "DISCOVER_REQUEST" && r.peer_ip == kClientIp &&
           r.outcome == "answered";
  });
  const int certificate = first([](const Record& r) {
    return r.protocol == "http" && r.method == "GET" && r.target == "/ca.crt" &&
           r.peer_ip == kClientIp && r.outcome == "200";
  });
  const int application = first([](const Record& r) {
    return r.protocol == "https" && r.method == "GET" && r.target == "/" &&
           r.peer_ip == kClientIp && r.outcome == "200";
  });
  EXPECT_EQ(discovery >= 0, road.udp_answered) << "discovery record";
  ASSERT_GE(certificate, 0) << "the server was never asked for /ca.crt";
  ASSERT_GE(application, 0) << "the server was never asked for / over HTTPS";
  EXPECT_LT(certificate, application);
  if (road.udp_answered) {
    EXPECT_LT(discovery, certificate);
  }

  // The page's own script sees the injected bar.
  ASSERT_TRUE(wait_report(kServerIp, {{"bar", "1"}, {"dot", "green"}}, 20s))
      << "the shop page never reported the control bar";
  screenshot("application");
  pointer_to_top_edge();
  EXPECT_TRUE(wait_report(kServerIp, {{"shown", "1"}}, 10s)) << "the bar did not slide in";
  screenshot("bar-shown");

  // The stored certificate and the user's trusted copy are the server's CA, as PEM.
  const std::string ca = without_space(read_file(data_dir() / "ca.crt"));
  const fs::path stored = dir_ / "tmp/trovela_certs/ca_192_168_77_20.crt";
  const std::string stored_text = read_file(stored);
  struct stat info{};
  ASSERT_EQ(::stat(stored.c_str(), &info), 0) << stored;
  EXPECT_EQ(info.st_uid, session_->user().uid) << "the launcher did not run as the session's user";
  EXPECT_TRUE(stored_text.starts_with("-----BEGIN CERTIFICATE-----")) << stored;
  EXPECT_EQ(without_space(stored_text), ca) << stored;
  bool trusted = false;
  std::error_code error;
  for (const auto& entry :
       fs::recursive_directory_iterator(dir_ / "home/.local/share/ca-certificates", error)) {
    trusted |= entry.is_regular_file() && without_space(read_file(entry.path())) == ca;
  }
  EXPECT_TRUE(trusted) << "no copy of the CA under ~/.local/share/ca-certificates";
  EXPECT_TRUE(launcher_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RoadToTheApplication,
    testing::Values(
        RoadCase{"ByUdp", {}, "[Discovery] ✅ Verified via UDP: 192.168.77.20", true},
        RoadCase{"ByScan", {"--no-udp"}, "[Discovery] ✅ Found via scan: 192.168.77.20", false},
        RoadCase{
            "DerCertificate", {"--der"}, "[Discovery] ✅ Verified via UDP: 192.168.77.20", true}),
    [](const testing::TestParamInfo<RoadCase>& road) { return std::string(road.param.name); });

// The same road in a Wayland session (headless Weston), as on Debian's and Ubuntu's default
// desktops: GTK speaks Wayland, the window is full screen on the compositor's one output.
TEST_F(LauncherOnLan, ReachesTheShopOnWayland) {
  start_server(kServerIp);
  ASSERT_NO_FATAL_FAILURE(start_launcher(Session::wayland));
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Verified via UDP: 192.168.77.20"));
  EXPECT_NE(out().find("[App] Screen Resolution: 1280x720"), std::string::npos)
      << "not the Wayland output's size";
  ASSERT_TRUE(wait_report(kServerIp, {{"bar", "1"}, {"dot", "green"}}, 20s))
      << "the shop page never reported the control bar";
  if (const std::optional<double> seconds = road_seconds(kServerIp)) {
    std::cout << "[ FIGURE   ] Wayland: exec to the first HTTPS GET / as " << session_->user().name
              << ": " << *seconds << " s\n";
  }
  // Full screen: the compositor's panel (a dark strip along the top edge) is covered, once the
  // page's frame has reached the compositor.
  Image shot;
  const bool covered = screenshot_until(
      "wayland-application",
      [](const Image& image) { return dark_pixels_in_top_rows(image, 30) < image.width * 30 / 2; },
      30s, shot);
  ASSERT_GT(shot.width, 0) << "no screenshot could be read";
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 720);
  EXPECT_TRUE(covered) << "the panel still shows: " << dark_pixels_in_top_rows(shot, 30)
                       << " dark pixels in the top rows";
  EXPECT_TRUE(launcher_->running());
}

// The shop page's script spins for ever once the bar is in: the window's probe goes unanswered,
// the launcher ends the page's web process after 10 s and reloads the page, and the bar is
// there again, with nobody at the till.
TEST_F(LauncherOnLan, AHungPageIsEndedAndComesBackWithTheBar) {
  start_server(kServerIp, {"--hang-first-page"});
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Verified via UDP: 192.168.77.20"));
  const auto hang = wait_record(
      kServerIp,
      [](const Record& record) {
        return record.protocol == "https" && record.target.starts_with("/report?hang=1");
      },
      40s);
  ASSERT_TRUE(hang) << "the endless script never started";
  const std::size_t after = record_count(kServerIp);
  const auto ended = wait_line("[App] The page has not answered for ", 40s);
  ASSERT_TRUE(ended) << "the hung page was never ended";
  ASSERT_TRUE(
      wait_line("[App] The page's web process stopped answering; reloading https://192.168.77.20",
                20s, *ended));
  const auto back = wait_report(kServerIp, {{"bar", "1"}}, 40s, after);
  ASSERT_TRUE(back) << "the page never came back with the bar";
  std::cout << "[ FIGURE   ] endless script to the page back with the bar: "
            << back->time - hang->time << " s (goal: at most 30 s)\n";
  screenshot("application-again");
  EXPECT_TRUE(launcher_->running());
}

// The launcher among the processes this test started: its id, or 0.
pid_t launcher_in_group(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent, process_group;
    rest >> state >> parent >> process_group;
    if (line.substr(open + 1, close - open - 1) == "trovela" &&
        process_group == std::to_string(group)) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

// WebKit's bubblewrap fails as it does where unprivileged user namespaces are denied (Ubuntu's
// AppArmor default, a container): a stand-in with its words and status, mounted over
// /usr/bin/bwrap in a mount namespace of the launcher's own. The launcher says what failed and
// what to do, on its screen and in one line, and ends with the status the user unit does not
// restart.
TEST_F(LauncherOnLan, ASandboxThatCannotStartIsToldAndNotStartedAgain) {
  const fs::path stand_in = dir_ / "bwrap-denied";
  {
    std::ofstream script(stand_in);
    script << "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n";
  }
  fs::permissions(stand_in, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  start_server(kServerIp);
  ASSERT_NO_FATAL_FAILURE(start_launcher(
      Session::x11,
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount --bind \"$1\" /usr/bin/bwrap && shift && exec \"$@\"", "sh", stand_in.string()}));
  const auto told = wait_line(
      "[App] ❌ The web sandbox cannot start (bwrap: setting up uid map: Permission denied)", 60s);
  ASSERT_TRUE(told) << "no line about the sandbox";
  EXPECT_NE(out().find("/etc/apparmor.d/trovela", *told), std::string::npos);
  EXPECT_TRUE(wait_for(
      [&] { return on_display({"xdotool", "search", "--name", "^Trovela cannot start$"}) == 0; },
      30s))
      << "no sandbox screen";
  screenshot("sandbox-screen");
  // Nothing went to the network: the server heard no request, not even discovery.
  EXPECT_EQ(record_count(kServerIp), 0u);
  // The screen stays until it is closed; the session's end closes it.
  const pid_t launcher = launcher_in_group(launcher_->pid());
  ASSERT_GT(launcher, 0) << "the launcher is not running";
  ::kill(launcher, SIGTERM);  // our own child, by its id
  EXPECT_EQ(launcher_->wait_exit(30s), std::optional<int>(78));
}

TEST_F(LauncherOnLan, RetryFindsAServerThatAppearedLater) {
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  const auto failed = wait_line("[Discovery] ❌ No server found", kLaunchDeadline);
  ASSERT_TRUE(failed) << "discovery did not give up";
  // The retry control is the setup page's lowest filled patch of its brand colour #0d9488, once
  // the error step has reached the page: a button, wider and taller than the progress bar
  // (8 px high) and the stages' marks (20 px wide) that may be the lowest such patch before.
  std::optional<Image::Box> button;
  Image image;
  const bool shown = screenshot_until(
      "setup-error",
      [&](const Image& shot) {
        button = shot.lowest_patch(0x0d, 0x94, 0x88, 12, 80);
        return button && button->right - button->left >= 60 && button->bottom - button->top >= 24;
      },
      20s, image);
  EXPECT_TRUE(launcher_->running());
  ASSERT_TRUE(shown) << "no retry control on the error page";

  start_server(kServerIp);
  click((button->left + button->right) / 2, (button->top + button->bottom) / 2);

  const auto again = wait_line("[Discovery] Sending UDP broadcast", 20s, *failed);
  ASSERT_TRUE(again) << "the retry control did not start discovery again";
  const auto verified = wait_line("[Discovery] ✅ Verified via UDP: 192.168.77.20", 30s, *again);
  ASSERT_TRUE(verified);
  ASSERT_TRUE(wait_line("[App] Control Bar Injected", 30s, *verified));
  EXPECT_TRUE(wait_report(kServerIp, {{"bar", "1"}}, 20s));
  screenshot("application");
}

TEST_F(LauncherOnLan, FollowsTheServerToItsNewAddress) {
  start_server(kServerIp);
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Verified via UDP: 192.168.77.20"));
  ASSERT_TRUE(wait_report(kServerIp, {{"bar", "1"}}, 20s));

  // The server moves: the same data directory, hence the same CA, at another address.
  servers_.back()->stop();
  ChildProcess* moved = start_server(kMovedIp);
  EXPECT_NE(moved->output().find("CA loaded, server certificate issued for 192.168.77.21"),
            std::string::npos);

  const auto lost = wait_line("[IPMonitor] ❌ Lost: 192.168.77.20", kMonitorDeadline);
  ASSERT_TRUE(lost) << "the monitor never missed the server";
  // The rescan's broadcast goes out at once and the server answers it; only without an answer
  // would the monitor wait a random share of the interval and sweep paced.
  const auto found =
      wait_line("[IPMonitor] ✅ Found: 192.168.77.21", kMonitorInterval + 40s, *lost);
  ASSERT_TRUE(found) << "the monitor did not find the server at its new address";
  // Found by its answer to the broadcast: one datagram, no sweep of the /24.
  const std::string rescan = out().substr(*lost, *found - *lost);
  EXPECT_NE(rescan.find("[Discovery] ✅ Verified via UDP: 192.168.77.21"), std::string::npos)
      << rescan;
  EXPECT_EQ(rescan.find("[Network] Checking local machine"), std::string::npos) << rescan;
  EXPECT_TRUE(wait_line("[App] Control Bar Injected", 20s, *found));
  EXPECT_TRUE(wait_report(kMovedIp, {{"bar", "1"}, {"dot", "green"}}, 20s))
      << "the shop at the new address never reported the bar";
  screenshot("moved");
  // Whatever answers at the new address proves it is the same server: its CA is fetched from
  // there and its key judged against the remembered one, but nothing is installed again.
  EXPECT_TRUE(find_from(out(), "[App] Fetching the CA of 192.168.77.21", *lost));
  EXPECT_TRUE(find_from(out(), "[Cert] ✅ Saved: ", *lost));
  EXPECT_EQ(out().find("System trust store", *lost), std::string::npos);
  EXPECT_TRUE(launcher_->running());
}

// While the server is away, another host of the LAN with a CA of its own answers :8443/ca.crt
// (and 443). The monitor's rescan finds it, but the till does not move there: its CA's key is
// not the one this till remembers, so the window never trusts it and the status stays
// "disconnected". When the real server answers at its old address again the till is back on
// it by itself; the time from the server's return to the page reporting a green dot is printed.
TEST_F(LauncherOnLan, AStrangeHostNeverHoldsTheTillWhileTheServerIsAway) {
  start_server(kServerIp);
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Verified via UDP: 192.168.77.20"));
  ASSERT_TRUE(wait_report(kServerIp, {{"bar", "1"}, {"dot", "green"}}, 20s));

  servers_.back()->stop();
  start_server(kMovedIp, {"--data-dir", (dir_ / "stranger-data").string()});
  const auto lost = wait_line("[IPMonitor] ❌ Lost: 192.168.77.20", kMonitorDeadline);
  ASSERT_TRUE(lost) << "the monitor never missed the server";
  const auto found =
      wait_line("[IPMonitor] ✅ Found: 192.168.77.21", kMonitorInterval + 40s, *lost);
  ASSERT_TRUE(found) << "the rescan never found the strange host";
  const auto refused =
      wait_line("[App] ❌ Cannot follow the server to 192.168.77.21: ", 30s, *found);
  ASSERT_TRUE(refused) << "the till followed the strange host";
  EXPECT_TRUE(wait_line("[IPMonitor] Monitoring: 192.168.77.20 (away)", 10s, *refused));

  // The real server returns at its old address, with its own CA.
  const std::size_t before = record_count(kServerIp);
  start_server(kServerIp);
  const auto returned = Clock::now();
  const auto back =
      wait_report(kServerIp, {{"bar", "1"}, {"dot", "green"}}, 2 * kMonitorDeadline, before);
  ASSERT_TRUE(back) << "the till never came back to the real server";
  const double seconds = std::chrono::duration<double>(Clock::now() - returned).count();
  std::cout << "[figure] server back -> till back on it with a green dot: " << seconds
            << " s (check interval " << kMonitorInterval.count() << " s)\n";
  // The window never loaded the strange host's application.
  for (const Record& record : read_records(server_log(kMovedIp))) {
    EXPECT_FALSE(record.protocol == "https" && record.peer_ip == kClientIp) << record.line;
  }
  EXPECT_TRUE(launcher_->running());
}

// Another unprivileged account of the till runs a server of its own there: ports 37020 and 8443
// need no privilege, 443 does. It announces the till's own address, and the scan's probe of the
// local machine meets it too; both are ignored with a line, and the road goes on to the real
// server, found by the scan (the real one does not answer broadcasts here, so the scan must
// carry on past the till's own address).
TEST_F(LauncherOnLan, AnotherAccountOnTheTillCannotTakeTheFirstSetup) {
  const std::optional<User> other = unprivileged_user("daemon");
  if (!other) GTEST_SKIP() << "no account daemon to run the impostor as";
  const UserSession impostor(*other, dir_ / "impostor");
  const fs::path impostor_log = impostor.home() / "records.log";
  servers_.push_back(std::make_unique<ChildProcess>(
      lan_->in(
          kClientIp,
          impostor.command({TROVELA_E2E_SERVER, "--address", kClientIp, "--no-https", "--data-dir",
                            (impostor.home() / "data").string(), "--log", impostor_log.string()})),
      dir_ / "impostor.out"));
  ChildProcess* impostor_server = servers_.back().get();
  ASSERT_TRUE(wait_for(
      [&] { return impostor_server->output().find("demo-server: ready") != std::string::npos; },
      20s))
      << impostor_server->output();
  start_server(kServerIp, {"--no-udp"});
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Found via scan: 192.168.77.20"));
  const std::string ignored =
      "[Network] Ignoring the server at 192.168.77.10: it is this machine, and port 443 does not "
      "answer there";
  const auto first = find_from(out(), ignored);
  ASSERT_TRUE(first) << "the impostor's answer was not ignored with a line";
  EXPECT_TRUE(find_from(out(), ignored, *first + 1))
      << "the scan's hit on the till itself was not ignored with a line";
  EXPECT_EQ(out().find("Verified via UDP: 192.168.77.10"), std::string::npos);
  EXPECT_TRUE(wait_report(kServerIp, {{"bar", "1"}, {"dot", "green"}}, 20s));
  EXPECT_TRUE(launcher_->running());
}

// A server in another subnet, behind the LAN's gateway: neither the broadcast nor the sweep of
// the till's /24 reaches it. Named once with "trovela --server" (as the till's user, with the
// real program), it is the first thing the launcher tries, and the road is as short as by
// broadcast.
TEST_F(LauncherOnLan, ReachesANamedServerInAnotherSubnet) {
  constexpr const char* kGatewayIp = "192.168.77.1";
  constexpr const char* kRemoteIp = "192.168.78.20";
  try {
    lan_->add_routed_host(kGatewayIp, kRemoteIp);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  start_server(kRemoteIp, {"--no-udp"});
  const fs::path named_out = dir_ / "named.out";
  ChildProcess naming(
      lan_->in(kClientIp, session_->command({TROVELA_E2E_LAUNCHER, "--server", kRemoteIp})),
      named_out);
  ASSERT_TRUE(wait_for([&] { return !naming.running(); }, 30s));
  EXPECT_NE(naming.output().find("Remembered the server 192.168.78.20:8443 in "), std::string::npos)
      << naming.output();

  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Verified named server: 192.168.78.20"));
  ASSERT_TRUE(wait_report(kRemoteIp, {{"bar", "1"}, {"dot", "green"}}, 20s))
      << "the shop in the other subnet never reported the control bar";
  // Neither a broadcast nor a sweep was needed.
  EXPECT_EQ(out().find("[Discovery] Sending UDP broadcast"), std::string::npos);
  EXPECT_EQ(out().find("scanning network"), std::string::npos);
  if (const std::optional<double> seconds = road_seconds(kRemoteIp)) {
    std::cout << "[ FIGURE   ] named server in another subnet: exec to the first HTTPS GET / as "
              << session_->user().name << ": " << *seconds << " s\n";
  }
  screenshot("named-server");
  EXPECT_TRUE(launcher_->running());
}

// Pixels near `rgb` in the band where the shown bar lies (top 80 rows, centre of the screen).
int bar_pixels(const Image& image, int r, int g, int b) {
  int count = 0;
  for (int y = 0; y < std::min(80, image.height); ++y) {
    for (int x = image.width / 4; x < image.width * 3 / 4; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                              static_cast<std::size_t>(x)) *
                             3;
      count += std::abs(image.rgb[at] - r) <= 16 && std::abs(image.rgb[at + 1] - g) <= 16 &&
               std::abs(image.rgb[at + 2] - b) <= 16;
    }
  }
  return count;
}

TEST_F(LauncherOnLan, StatusFollowsTheApplicationPort) {
  start_server(kServerIp);
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Verified via UDP: 192.168.77.20"));
  ASSERT_TRUE(wait_report(kServerIp, {{"bar", "1"}, {"dot", "green"}}, 20s));

  // Port 443 closes while the certificate endpoint stays at the same address.
  servers_.back()->stop();
  start_server(kServerIp, {"--no-https"});
  const auto lost = wait_line("[IPMonitor] ❌ Lost: 192.168.77.20", kMonitorDeadline);
  ASSERT_TRUE(lost) << "the monitor never missed port 443";
  // The page cannot report now: the bar is looked at, brought in again for every look.
  Image closed;
  const bool red = screenshot_until(
      "port-closed", [](const Image& shot) { return bar_pixels(shot, 0xef, 0x44, 0x44) > 10; }, 30s,
      closed, [&] { pointer_to_top_edge(); });
  EXPECT_TRUE(red) << "no red connection dot";
  EXPECT_TRUE(launcher_->running());
  EXPECT_EQ(out().find("[IPMonitor] ✅ Found", *lost), std::string::npos)
      << "the same address is no new address";

  // Port 443 opens again: the page reports again, and the next check turns the dot green.
  servers_.back()->stop();
  const std::size_t before = record_count(kServerIp);
  start_server(kServerIp);
  EXPECT_TRUE(wait_report(kServerIp, {{"bar", "1"}}, 20s, before)) << "the page stopped reporting";
  EXPECT_TRUE(wait_report(kServerIp, {{"dot", "green"}}, kMonitorDeadline, before))
      << "the status never came back to connected";
  pointer_to_top_edge();
  wait_report(kServerIp, {{"shown", "1"}, {"dot", "green"}}, 10s, before);
  screenshot("port-open");
  EXPECT_TRUE(launcher_->running());
}

// Pixels within `radius` of (x, y) that satisfy pred(r, g, b).
template <typename Pred>
int pixels_around(const Image& image, int x, int y, int radius, Pred pred) {
  int count = 0;
  for (int row = std::max(0, y - radius); row <= std::min(image.height - 1, y + radius); ++row) {
    for (int column = std::max(0, x - radius); column <= std::min(image.width - 1, x + radius);
         ++column) {
      const std::size_t at =
          (static_cast<std::size_t>(row) * static_cast<std::size_t>(image.width) +
           static_cast<std::size_t>(column)) *
          3;
      count += pred(image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]) ? 1 : 0;
    }
  }
  return count;
}
// The close button's hover red #ef4444, and any tint towards it (its fade from the bar's white).
int red_pixels_around(const Image& image, int x, int y, int radius) {
  return pixels_around(image, x, y, radius, [](int r, int g, int b) {
    return std::abs(r - 0xef) <= 16 && std::abs(g - 0x44) <= 16 && std::abs(b - 0x44) <= 16;
  });
}
int reddish_pixels_around(const Image& image, int x, int y, int radius) {
  return pixels_around(image, x, y, radius,
                       [](int r, int g, int b) { return r > g + 8 && r > b + 8; });
}

TEST_F(LauncherOnLan, CloseButtonEndsTheProgramDuringAScan) {
  start_server(kServerIp);
  ASSERT_NO_FATAL_FAILURE(start_launcher());
  ASSERT_NO_FATAL_FAILURE(expect_launch("[Discovery] ✅ Verified via UDP: 192.168.77.20"));
  ASSERT_TRUE(wait_report(kServerIp, {{"bar", "1"}}, 20s));

  // Where the close button is, as the page sees it with the bar shown.
  pointer_to_top_edge();
  const auto geometry = wait_report(kServerIp, {{"shown", "1"}, {"rec", "hidden"}}, 10s);
  ASSERT_TRUE(geometry) << "the bar did not slide in";
  const auto query = geometry->query();
  ASSERT_TRUE(query.contains("close") && query.contains("recw") && query.contains("gap"))
      << geometry->line;
  const std::string close = query.at("close");
  const int close_x = to_int(close.substr(0, close.find(',')));
  const int close_y = to_int(close.substr(close.find(',') + 1));
  // Once the server is lost the reconnect button shows, and the centred bar grows by its
  // width and one gap: the close button moves right by half of that.
  const int shift = (to_int(query.at("recw")) + to_int(query.at("gap"))) / 2;
  move_pointer(kScreenWidth / 2, 400);

  // Every certificate probe now goes unanswered, so the scan after the loss takes seconds.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"nft", "add", "table", "inet", "e2e"},
        std::vector<std::string>{"nft", "add", "chain", "inet", "e2e", "out",
                                 "{ type filter hook output priority 0 ; }"},
        std::vector<std::string>{"nft", "add", "rule", "inet", "e2e", "out", "tcp", "dport", "8443",
                                 "drop"}}) {
    ASSERT_EQ(run_child(lan_->in(kClientIp, command), 20s), 0) << command[3];
  }
  servers_.back()->stop();

  const auto lost = wait_line("[IPMonitor] ❌ Lost: 192.168.77.20", kMonitorDeadline);
  ASSERT_TRUE(lost) << "the monitor never missed the server";
  // The pointer rests on the close button where the reconnect button has moved it, which keeps
  // the bar in: the page cannot report now, so the screen tells, by the button's hover colour.
  // It fades in (0.2 s), so the pointer is brought there again only while no tint shows.
  const int target_x = close_x + shift;
  bool tinted = false;
  Image held;
  const bool hovered = screenshot_until(
      "close-hovered",
      [&](const Image& shot) {
        tinted = reddish_pixels_around(shot, target_x, close_y, 4) > 25;
        return red_pixels_around(shot, target_x, close_y, 4) > 25;
      },
      30s, held,
      [&] {
        if (tinted) return;
        pointer_to_top_edge();
        std::this_thread::sleep_for(400ms);  // the bar slides in (0.3 s) before the pointer
        move_pointer(target_x, close_y);
      });
  ASSERT_TRUE(hovered) << "the close button is not where the reconnect button moves it";

  // The click follows the start of a scan at once, while most of the walk is still ahead: at
  // least 200 probes that each wait out their time-out, however slowly this test got here. A
  // scan already that far on is left to end; the monitor starts the next one after its interval.
  std::optional<std::size_t> scan;
  std::size_t from = *lost;
  bool early = false;
  for (int round = 0; round < 2 && !early; ++round) {
    // The loop waits up to its interval, and a random share of it, before it rescans.
    scan = wait_line("[Network] Local IP", 2 * kMonitorInterval + 30s, from);
    ASSERT_TRUE(scan) << "no scan started";
    const auto far_on = find_from(out(), "[Network] Progress: scanned 50 IPs", *scan);
    early = !far_on;
    if (far_on) from = *far_on;
  }
  ASSERT_TRUE(early) << "no scan was caught near its start";
  click(target_x, close_y);

  // Ending takes WebKit's processes down with the window (slow in a sanitizer build).
  const std::optional<int> status = launcher_->wait_exit(30s);
  ASSERT_TRUE(status) << "the close button did not end the program";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out().find("[Network] ❌ Server not found", *scan), std::string::npos)
      << "the scan ran to its end before the program did";
}

// The demo server itself, as the tests above rely on it: its options and its firmness.
using DemoServer = LauncherOnLan;

TEST_F(DemoServer, AnswersAsConfiguredAndSurvivesBadInput) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string command;  // run in the launcher's namespace; prints what is compared
    std::string expected;
  };
  const std::string ca = "http://192.168.77.20:8443/ca.crt";
  const std::string status = "curl -s -o /dev/null -m 5 -w '%{http_code}' ";
  const std::vector<Case> cases = {
      {"pem", {}, "curl -s -m 5 " + ca + " | head -1", "-----BEGIN CERTIFICATE-----\n"},
      {"der", {"--der"}, "curl -s -m 5 " + ca + " | head -c 2 | od -An -tx1", " 30 82\n"},
      {"status", {"--ca-status", "404"}, status + ca, "404"},
      {"other path", {}, status + "http://192.168.77.20:8443/other", "404"},
      {"post", {}, status + "-X POST " + ca, "405"},
      {"huge head",
       {},
       status + "-H \"X-Big: $(head -c 9000 /dev/zero | tr '\\0' a)\" " + ca,
       "431"},
      {"no https", {"--no-https"}, "curl -s -m 5 -k https://192.168.77.20/; echo $?", "7\n"},
      {"https", {}, status + "-k https://192.168.77.20/", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess* server = start_server(kServerIp, c.options);
    // Garbage first: a request line that is none, and plain text where TLS is expected.
    run_child(
        lan_->in(kClientIp, {"bash", "-c",
                             "printf 'nonsense\\r\\n\\r\\n' >/dev/tcp/192.168.77.20/8443; "
                             "printf 'GET / HTTP/1.1\\r\\n\\r\\n' >/dev/tcp/192.168.77.20/443"}),
        10s);
    const fs::path result = dir_ / "result";
    fs::remove(result);
    EXPECT_EQ(run_child(lan_->in(kClientIp, {"bash", "-c", c.command}), 30s, result), 0);
    EXPECT_EQ(read_file(result), c.expected);
    EXPECT_TRUE(server->running()) << server->output();
    server->stop();
    fs::remove(server_log(kServerIp));
  }
}

}  // namespace

int main(int argc, char** argv) { return run_lan_till_tests(argc, argv); }
