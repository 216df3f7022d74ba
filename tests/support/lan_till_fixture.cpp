/*
 * Builds a till test's surroundings and takes them down again. SetUp fills name_, dir_, session_
 * and lan_, which start_demo_server and start_launcher_on_display rely on; waiting is done by
 * polling the children's captured output. Starting the launcher also sets display_ and wayland_,
 * from which shoot picks its screenshot tool, so a picture needs a launcher started first.
 * TearDown copes with members that were never made, because GoogleTest calls it even after SetUp
 * skips or fails.
 */
#include "support/lan_till_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

namespace trovela::test {

namespace fs = std::filesystem;

fs::path e2e_screenshot_dir() {
  // An empty variable counts as unset; taken as it is, it would give an empty path and put the
  // pictures in the working directory.
  if (const char* dir = std::getenv("TROVELA_E2E_SCREENSHOTS"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return fs::path(TROVELA_BINARY_DIR) / "e2e-screenshots";
}

void LanTillTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << setting_.root_skip;
  check_prerequisites();
  // GTEST_SKIP and a failed ASSERT return only from check_prerequisites itself, so SetUp has to
  // ask for the outcome before it makes anything.
  if (IsSkipped() || HasFatalFailure()) return;
  name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Parameterised tests carry a slash in their name, which would split the folder and picture
  // names into directories: Pays/0 becomes Pays_0.
  std::replace(name_.begin(), name_.end(), '/', '_');
  temp_ = std::make_unique<TempDir>(setting_.folder_prefix +
                                    (setting_.folder_named_after_test ? name_ + "-" : ""));
  dir_ = temp_->path();
  // The user the launcher runs as enters it to reach its own directories.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The launcher runs as a normal user, as on a till: its home, temporary and runtime
  // directories are that user's own, as a login would give them.
  const std::optional<User> user = unprivileged_user();
  if (!user) FAIL() << "no unprivileged account (nobody) to run the launcher as";
  const fs::path session_root =
      setting_.session_folder.empty() ? dir_ : dir_ / setting_.session_folder;
  fs::create_directories(session_root);
  session_ = std::make_unique<UserSession>(*user, session_root);
  // With the prefix t the first two LANs get t1n and t2n. The count rises even when the
  // constructor throws, so a name is not tried twice in one process.
  static int counter = 0;
  try {
    lan_ = std::make_unique<VirtualLan>(setting_.lan_prefix + std::to_string(++counter) + "n",
                                        kClientIp, setting_.server_ips);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
}

void LanTillTest::TearDown() {
  if (launcher_) launcher_->stop();
  for (auto& server : servers_) server->stop();
  for (Service& service : services_) service.child->stop();
  if (HasFailure()) {
    if (launcher_) {
      const std::string output = launcher_->output();
      // The comparison with 6000 keeps the unsigned subtraction from wrapping: 7000 bytes are
      // shown from position 1000, 200 bytes from 0.
      std::cerr << "---- launcher output (last 6000 bytes) ----\n"
                << output.substr(output.size() > 6000 ? output.size() - 6000 : 0) << "\n";
    }
    for (const Service& service : services_) {
      std::cerr << "---- " << service.name << " ----\n" << service.child->output();
    }
    if (temp_) std::cerr << "files kept in " << dir_ << "\n";
  }
  // The children go before the LAN they run in, and the LAN before the folder.
  launcher_.reset();
  servers_.clear();
  services_.clear();
  lan_.reset();
  // keep() has to come before the reset, which destroys the object that must know to leave the
  // files.
  if (HasFailure() && temp_) temp_->keep();
  temp_.reset();
}

bool LanTillTest::start_demo_server(const std::string& ip,
                                    const std::vector<std::string>& arguments,
                                    const fs::path& output) {
  std::vector<std::string> argv{setting_.demo_server, "--address", ip};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  servers_.push_back(std::make_unique<ChildProcess>(lan_->in(ip, argv), output));
  ChildProcess& server = *servers_.back();
  const bool ready = wait_for(
      [&] { return server.output().find("demo-server: ready") != std::string::npos; }, 20s);
  EXPECT_TRUE(ready) << "demo server at " << ip << " did not start:\n" << server.output();
  return ready;
}

ChildProcess& LanTillTest::start_service(const std::string& name,
                                         const std::vector<std::string>& argv,
                                         const fs::path& output) {
  services_.push_back({name, std::make_unique<ChildProcess>(argv, output)});
  return *services_.back().child;
}

void LanTillTest::start_launcher_on_display(const std::string& program,
                                            const std::vector<std::string>& env, DisplayKind kind,
                                            const std::vector<std::string>& as_root) {
  wayland_ = kind == DisplayKind::wayland;
  DisplayedProgram started = start_on_display(*lan_, kClientIp, *session_, program,
                                              dir_ / "launcher.out", kind, env, as_root);
  // The child is stored before the check on the display, so TearDown stops it and prints its
  // output even when no display came up.
  launcher_ = std::move(started.child);
  display_ = started.display;
  ASSERT_FALSE(display_.empty()) << "no display came up";
}

std::optional<std::size_t> LanTillTest::wait_line(const std::string& needle,
                                                  Clock::duration timeout, std::size_t from) {
  std::optional<std::size_t> at;
  // The result of wait_for is dropped because it also ends when the launcher has stopped; only the
  // position tells whether the line was found.
  wait_for(
      [&] {
        at = find_from(out(), needle, from);
        return at.has_value() || !launcher_->running();
      },
      timeout);
  return at;
}

fs::path LanTillTest::shoot(const std::string& phase, int number) {
  fs::create_directories(e2e_screenshot_dir());
  const fs::path png =
      e2e_screenshot_dir() / (name_ + "-" + std::to_string(number) + "-" + phase + ".png");
  const fs::path ppm = dir_ / (phase + ".ppm");
  // Neither a failed shot nor a failed conversion may leave an older picture to be read.
  fs::remove(png);
  fs::remove(ppm);
  if (wayland_) {
    // Weston's own screenshooter (Weston runs with --debug for it) saves into its working
    // directory.
    const fs::path work = dir_ / "wayland-shot";
    fs::remove_all(work);
    fs::create_directories(work);
    // The sh after the script becomes $0, so the folder is $1 and the picture $2; the && chain
    // gives a non-zero status when a step fails.
    const std::string shoot_and_move =
        R"(cd "$1" && weston-screenshooter && mv wayland-screenshot-*.png "$2")";
    const int status = run_child(
        lan_->in(kClientIp, {"env", "WAYLAND_DISPLAY=" + display_,
                             "XDG_RUNTIME_DIR=" + fs::path(display_).parent_path().string(), "sh",
                             "-c", shoot_and_move, "sh", work.string(), png.string()}),
        20s);
    EXPECT_EQ(status, 0) << "screenshot " << phase;
  } else {
    EXPECT_EQ(run_child(lan_->in(kClientIp, {"env", "DISPLAY=" + display_, "import", "-window",
                                             "root", png.string()}),
                        20s),
              0)
        << "screenshot " << phase;
  }
  run_child({"convert", png.string(), ppm.string()}, 20s);
  return ppm;
}

int run_lan_till_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result == 0 && ::geteuid() != 0 && !GTEST_FLAG_GET(list_tests)) return 77;
  return result;
}

}  // namespace trovela::test
