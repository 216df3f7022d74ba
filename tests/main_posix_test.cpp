// The entry's cases that fork: two starts in one session, the command line against a private
// data directory (XDG_DATA_HOME), and the real program in a network namespace of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "main.h"
#include "print_setting.h"
#include "support/fake_app_services.h"
#include "support/main_banner.h"
#include "support/test_files.h"

namespace trovela {
namespace {

namespace fs = std::filesystem;
using test::kBanner;
using test::read_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kChildSkipped = 77;

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally in time
  std::string out;
  std::string err;
};

// Starts body in a forked child with standard input at its end and standard output and error
// captured in files; the child's exit status is body's return value.
pid_t start_child(const fs::path& dir, const std::function<int()>& body) {
  const fs::path out = dir / "stdout";
  const fs::path err = dir / "stderr";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(120);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    const int code = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  return pid;
}

// Waits for a child of start_child; one that has not ended within the deadline is killed.
ChildResult finish_child(const fs::path& dir, pid_t pid) {
  ChildResult result;
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = read_file(dir / "stdout");
  result.err = read_file(dir / "stderr");
  return result;
}

ChildResult run_child(const fs::path& dir, const std::function<int()>& body) {
  return finish_child(dir, start_child(dir, body));
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trovela_main_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

// The shell of a running launcher whose event loop lasts until its window is asked to show
// itself, or 20 s.
class LoopUntilShown : public WindowShell {
 public:
  std::shared_ptr<test::FakeWorld> world = test::make_world();
  std::optional<std::pair<int, int>> primary_screen_size() override { return std::nullopt; }
  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override {
    return world->shell->create_window(settings, bridge);
  }
  void start(std::function<void()>, bool) override {
    world->recorder->wait_for_count("present", 1, std::chrono::seconds(20));
  }
};

TEST_F(MainTest, ASecondStartAsksTheRunningOneToShowItselfAndEnds) {
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  for (const char* sub : {"first", "second"}) fs::create_directories(dir / sub);
  auto in_session = [&] {
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  };

  // Both starts are forked from this thread alone: a fork from a process with other threads
  // would leave the child's own threads unsound.
  const pid_t running = start_child(dir / "first", [&] {
    in_session();
    auto shell = std::make_shared<LoopUntilShown>();
    const int status = session_launcher_main([&] { return shell; });
    return status == 0 && shell->world->recorder->count("present") == 1 ? 0 : 3;
  });
  // The first start has claimed the session once its banner is out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(dir / "first/stdout").find("FULLSCREEN MODE") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ChildResult second = run_child(dir / "second", [&] {
    in_session();
    return session_launcher_main([]() -> std::shared_ptr<WindowShell> { std::_Exit(4); });
  });
  const ChildResult first = finish_child(dir / "first", running);

  EXPECT_EQ(second.status, 0) << "4: the second start opened a window\n" << second.out;
  EXPECT_EQ(second.out, "[App] Trovela already runs in this session; asked it to show itself\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(first.status, 0) << "3: the running launcher was not asked to show its window\n"
                             << first.out << first.err;
  EXPECT_THAT(first.out, StartsWith(kBanner));
}

// The real program without a display. It runs in a network namespace of its own, so that
// even a start that got further could not reach the machine's network.
TEST_F(MainTest, ProgramWithoutADisplayTakesTheFatalPath) {
  const std::string binary = TROVELA_BINARY_DIR "/src/trovela";
  if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const ChildResult child = run_child(dir, [&] {
    if (unshare(CLONE_NEWNET) != 0) return kChildSkipped;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("TMPDIR", dir.c_str(), 1);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    return 126;
  });
  if (child.status == kChildSkipped) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(child.status, 1) << child.out << child.err;
  EXPECT_THAT(child.out, StartsWith(kBanner));
  EXPECT_THAT(child.out, HasSubstr("\nError: "));
  EXPECT_THAT(child.out, EndsWith("\nPress Enter to exit..."));
  EXPECT_THAT(child.err, HasSubstr("kind: "));
}

// The one command-line option, --help, and everything else; without arguments nothing is done
// and the launcher starts.
TEST_F(MainTest, CommandLineForgetsTheServerOrRefuses) {
  const fs::path store = dir / "data" / "trovela" / "trusted_ca_keys";
  const std::string pin(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool store_before;
    int status;  // -1: the launcher is to start
    std::string out_start;
    std::string err;
    bool store_after;
  };
  const std::vector<Case> cases = {
      {"no argument", {}, true, -1, "", "", true},
      {"forget",
       {"--forget-server"},
       true,
       0,
       "Removed " + store.string() +
           ": the next server this launcher sets up is trusted as on "
           "first use.\n",
       "",
       false},
      {"forget, nothing remembered",
       {"--forget-server"},
       false,
       0,
       "No remembered server identity (" + store.string() + " does not exist).\n",
       "",
       false},
      {"help",
       {"--help"},
       true,
       0,
       "Usage: trovela [--server [HOST[:CERT_PORT]] | --forget-server | --print-dialog on|off | "
       "--help]\n",
       "",
       true},
      {"unknown",
       {"--forget"},
       true,
       2,
       "",
       "trovela: unknown option '--forget'; see trovela --help\n",
       true},
      {"two options",
       {"--forget-server", "--help"},
       true,
       2,
       "",
       "trovela: takes one option at most, got 2; see trovela --help\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(dir / "data", ignored);
    fs::create_directories(store.parent_path());
    if (c.store_before) test::write_file(store, pin + "\n");
    const ChildResult child = run_child(dir, [&] {
      setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      const std::optional<int> status = run_command_line(c.args);
      return status ? *status : 100;
    });
    EXPECT_EQ(child.status, c.status < 0 ? 100 : c.status);
    EXPECT_THAT(child.out, StartsWith(c.out_start));
    if (c.out_start.empty()) {
      EXPECT_EQ(child.out, "");
    }
    EXPECT_EQ(child.err, c.err);
    EXPECT_EQ(fs::exists(store), c.store_after);
  }
  // The usage names the option and the file it removes.
  const ChildResult help = run_child(dir, [&] {
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    return run_command_line({"--help"}).value_or(100);
  });
  EXPECT_THAT(help.out, HasSubstr("--forget-server"));
  EXPECT_THAT(help.out, HasSubstr(store.string()));
  // What takes the change up: a second start while one runs only brings that one forward.
  EXPECT_THAT(help.out, HasSubstr("on the setup page of the launcher that runs"));
  EXPECT_THAT(help.out, ::testing::Not(HasSubstr("or start the launcher again")));
}

// --print-dialog on|off remembers the shop's choice for the window's next print; anything but
// those two words is refused and leaves the remembered choice as it was.
TEST_F(MainTest, CommandLineRemembersThePrintDialogChoice) {
  const fs::path file = dir / "data" / "trovela" / "print_dialog";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_start;
    std::string err;
    bool chosen_after;  // starting from "on" remembered
  };
  const std::vector<Case> cases = {
      {"off", {"--print-dialog", "off"}, 0, "Print dialog off: ", "", false},
      {"on", {"--print-dialog", "on"}, 0, "Print dialog on: ", "", true},
      {"other word",
       {"--print-dialog", "yes"},
       2,
       "",
       "trovela: --print-dialog takes on or off, got 'yes'; see trovela --help\n",
       true},
      {"no word",
       {"--print-dialog"},
       2,
       "",
       "trovela: --print-dialog takes on or off; see trovela --help\n",
       true},
      {"two words",
       {"--print-dialog", "on", "off"},
       2,
       "",
       "trovela: --print-dialog takes on or off; see trovela --help\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(dir / "data", ignored);
    ASSERT_TRUE(remember_print_dialog(file, true));
    const ChildResult child = run_child(dir, [&] {
      setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      return run_command_line(c.args).value_or(100);
    });
    EXPECT_EQ(child.status, c.status);
    EXPECT_THAT(child.out, StartsWith(c.out_start));
    EXPECT_EQ(child.err, c.err);
    EXPECT_EQ(print_dialog_chosen(file), c.chosen_after);
    if (c.status == 0) {
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // Nothing remembered, or a file the launcher did not write: no dialog, and one line for the
  // latter.
  fs::remove_all(dir / "data");
  EXPECT_FALSE(print_dialog_chosen(file));
  ASSERT_TRUE(remember_print_dialog(file, false));
  test::write_file(file, "maybe\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(print_dialog_chosen(file));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr(" holds neither \"on\" nor \"off\" (printing without the dialog)"));
  // The usage names the option and where the choice is kept.
  const ChildResult help = run_child(dir, [&] {
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    return run_command_line({"--help"}).value_or(100);
  });
  EXPECT_THAT(help.out, HasSubstr("--print-dialog on|off"));
  EXPECT_THAT(help.out, HasSubstr(file.string()));
}

// "--server HOST[:CERT_PORT]" remembers the server beside the remembered keys, "--server"
// prints it, a bad value is refused and leaves the file as it was, and "--forget-server" says
// which of the two files it removed.
TEST_F(MainTest, CommandLineNamesPrintsAndForgetsTheServer) {
  const fs::path data = dir / "data";
  const fs::path keys = data / "trovela" / "trusted_ca_keys";
  const fs::path named = data / "trovela" / "server";
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;   // a prefix
    std::string file;  // what the server file holds after it ("" : no file)
  };
  const std::vector<Step> steps = {
      {{"--server"},
       0,
       "No server named (" + named.string() + " does not exist): discovery looks for the server.\n",
       "",
       ""},
      {{"--server", "till-server.shop.example:9443"},
       0,
       "Remembered the server till-server.shop.example:9443 in " + named.string() +
           ": the launcher tries it first, then discovery.\n",
       "",
       "till-server.shop.example:9443\n"},
      {{"--server"}, 0, "till-server.shop.example:9443\n", "", "till-server.shop.example:9443\n"},
      {{"--server", "10.20.0.5"},
       0,
       "Remembered the server 10.20.0.5:8443 in " + named.string() +
           ": the launcher tries it first, then discovery.\n",
       "",
       "10.20.0.5:8443\n"},
      {{"--server", "10.20.0.256"},
       2,
       "",
       "trovela: --server 10.20.0.256: '10.20.0.256': ",
       "10.20.0.5:8443\n"},
      {{"--server", "shop:0"},
       2,
       "",
       "trovela: --server shop:0: '0' is not a port",
       "10.20.0.5:8443\n"},
      {{"--server", "a", "b"},
       2,
       "",
       "trovela: --server takes one HOST[:CERT_PORT] at most; see trovela --help\n",
       "10.20.0.5:8443\n"},
      {{"--forget-server"},
       0,
       "No remembered server identity (" + keys.string() + " does not exist).\nRemoved " +
           named.string() +
           ": the named server (10.20.0.5:8443) is forgotten; discovery looks for the server.\n",
       "",
       ""},
      {{"--forget-server"},
       0,
       "No remembered server identity (" + keys.string() + " does not exist).\nNo named server (" +
           named.string() + " does not exist).\n",
       "",
       ""},
  };
  std::error_code ignored;
  fs::remove_all(data, ignored);
  for (const Step& step : steps) {
    std::string joined;
    for (const std::string& arg : step.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const ChildResult child = run_child(dir, [&] {
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      return run_command_line(step.args).value_or(100);
    });
    EXPECT_EQ(child.status, step.status);
    EXPECT_EQ(child.out, step.out);
    EXPECT_THAT(child.err, StartsWith(step.err));
    if (step.err.empty()) {
      EXPECT_EQ(child.err, "");
    }
    EXPECT_EQ(fs::exists(named), !step.file.empty());
    if (!step.file.empty()) {
      EXPECT_EQ(test::read_file(named), step.file);
    }
  }
}

// The real program handles its option before anything else: no window, no network.
TEST_F(MainTest, ProgramForgetsTheServerAndEnds) {
  const std::string binary = TROVELA_BINARY_DIR "/src/trovela";
  if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const fs::path store = dir / "data" / "trovela" / "trusted_ca_keys";
  fs::create_directories(store.parent_path());
  test::write_file(store, std::string(64, 'b') + "\n");
  const ChildResult child = run_child(dir, [&] {
    // Should the option be ignored and the launcher start, it still meets no network.
    if (unshare(CLONE_NEWNET) != 0) return kChildSkipped;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    execl(binary.c_str(), binary.c_str(), "--forget-server", static_cast<char*>(nullptr));
    return 126;
  });
  if (child.status == kChildSkipped) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(child.out, "Removed " + store.string() +
                           ": the next server this launcher sets up is trusted as on first use.\n"
                           "No named server (" +
                           (store.parent_path() / "server").string() + " does not exist).\n");
  EXPECT_FALSE(fs::exists(store));
}

}  // namespace
}  // namespace trovela
