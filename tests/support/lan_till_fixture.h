// The fixture every end-to-end test of a till builds on: the launcher as an unprivileged user
// (nobody) on a private display at 192.168.77.10 of a virtual LAN of the test's own, the demo
// server at 192.168.77.20, a folder of the test's own for their files. Each test's fixture adds
// only what is its own (the program it starts, a print service, an unpacked package) and keeps
// the steps here in their order: the root check, its own prerequisites, the folder, the user's
// session, the LAN; at the end the launcher, the demo servers and the test's own services stopped
// in that order, and after a failure the launcher's last output and the kept folder named.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/demo_server_records.h"
#include "support/ppm_image.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/user_session.h"
#include "support/vlan.h"
#include "support/wait_for.h"

namespace trovela::test {

// The till's address on the virtual LAN, and the demo server's.
inline constexpr const char* kClientIp = "192.168.77.10";
inline constexpr const char* kServerIp = "192.168.77.20";

// Where screenshots go: TROVELA_E2E_SCREENSHOTS, else e2e-screenshots in the build tree.
std::filesystem::path e2e_screenshot_dir();

// What differs between the fixtures built on LanTillTest.
struct LanTillSetting {
  // Why the test cannot run without root: the whole skip message.
  std::string root_skip{};
  // The start of the test's folder's name under the temporary directory; the test's name and
  // a dash follow when `folder_named_after_test`.
  std::string folder_prefix{};
  bool folder_named_after_test = true;
  // The user's session inside the folder: the folder itself when empty.
  std::string session_folder{};
  // The LAN's namespaces are named <prefix><count of this process's LANs>n<pid>, unique per
  // run and short.
  std::string lan_prefix{};
  std::vector<std::string> server_ips{kServerIp};
  // The demo server program of this build (TROVELA_E2E_SERVER).
  std::string demo_server{};
};

class LanTillTest : public ::testing::Test {
 protected:
  explicit LanTillTest(LanTillSetting setting) : setting_(std::move(setting)) {}

  void SetUp() override;
  void TearDown() override;

  // Runs after the root check, before anything is made: a missing tool skips (GTEST_SKIP), a
  // missing build product fails (ASSERT).
  virtual void check_prerequisites() {}

  // Starts the demo server at ip with `arguments` after its address, output to `output`, as the
  // last of servers_, and waits until it has bound its ports (up to 20 s). False when it did not
  // come up in time, the failure recorded with its output.
  bool start_demo_server(const std::string& ip, const std::vector<std::string>& arguments,
                         const std::filesystem::path& output);
  // Starts a program of the test's own beside the demo servers (a print service): stopped after
  // them, and its output shown under `name` after a failure.
  ChildProcess& start_service(const std::string& name, const std::vector<std::string>& argv,
                              const std::filesystem::path& output);

  // Starts `program` as the session's user at the client's address, on a display of that user's
  // own (start_on_display), output to launcher.out in the folder; it becomes launcher_, its
  // display display_. Fails (ASSERT) when no display came up.
  void start_launcher_on_display(const std::string& program, const std::vector<std::string>& env,
                                 DisplayKind kind = DisplayKind::x11,
                                 const std::vector<std::string>& as_root = {});

  // The launcher's console so far; empty before it started.
  std::string out() const { return launcher_ ? launcher_->output() : std::string(); }
  // Waits for a console line holding `needle` at or after position `from`; its position, or
  // nothing when the deadline passed or the launcher ended first.
  std::optional<std::size_t> wait_line(const std::string& needle, Clock::duration timeout,
                                       std::size_t from = 0);

  // Saves the screen as <test>-<nn>-<phase>.png in e2e_screenshot_dir(), numbered in the order
  // taken; returns the path of a PPM copy in the folder for reading.
  std::filesystem::path screenshot(const std::string& phase) { return shoot(phase, ++shots_); }
  // The same under a number of the caller's (one number for a series of tries).
  std::filesystem::path shoot(const std::string& phase, int number);

  // The test's name, its '/' turned into '_'.
  std::string name_;
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path dir_;
  std::unique_ptr<UserSession> session_;
  std::unique_ptr<VirtualLan> lan_;
  std::vector<std::unique_ptr<ChildProcess>> servers_;
  struct Service {
    std::string name;
    std::unique_ptr<ChildProcess> child;
  };
  std::vector<Service> services_;
  std::unique_ptr<ChildProcess> launcher_;
  std::string display_;
  bool wayland_ = false;
  int shots_ = 0;

 private:
  LanTillSetting setting_;
};

// The main() of an executable of such tests. CTest's SKIP_RETURN_CODE: without root nothing
// there can run, so a run that skipped everything exits 77; listing the tests (as the build does
// to discover them) is no run.
int run_lan_till_tests(int argc, char** argv);

}  // namespace trovela::test
