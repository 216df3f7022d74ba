// What the Windows runner does beyond the shared cases: its own PATH lookup, the command line
// the child reads back, and the job that takes the child's own children at the bound.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/windows_env.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const std::string kChild = TROVELA_PROCESS_CHILD;

class FakeToolFolder {
 public:
  // Copies the child program in under name (with its suffix).
  void add(const std::string& name) const {
    fs::copy_file(kChild, dir_ / name, fs::copy_options::overwrite_existing);
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  test::TempDir dir_{"trovela_process_windows_"};
};

TEST(RunProcessWindows, PathOrderWinsOverSystem32) {
  // ipconfig.exe and hostname.exe live in System32, which CreateProcessW alone would search
  // before PATH; the fake tools of a test must be found first.
  FakeToolFolder fakes;
  fakes.add("ipconfig.exe");
  fakes.add("hostname.EXE");
  fakes.add("certutil.com");
  fakes.add("setup.v2.exe");
  fakes.add("script.bat");
  fakes.add("other.cmd");
  test::ScopedEnvironment env;
  env.set("PATH", fakes.dir().string() + ";" + env.get("PATH"));
  env.set("PATHEXT", ".COM;.EXE;.BAT;.CMD");

  struct Case {
    std::string program;
    bool started;
  };
  const std::vector<Case> cases = {
      {"ipconfig", true},     {"IPCONFIG", true},   {"ipconfig.exe", true}, {"hostname", true},
      {"certutil.com", true}, {"certutil", true},  // PATHEXT order: .COM first
      {"setup.v2", true},                          // not a program suffix, so .exe is added
      {"script", false},  // batch files need a shell: never started, named or not
      {"script.bat", false},  {"other.cmd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessResult r = run_process(c.program, {"say", "fake"});
    EXPECT_EQ(r.started, c.started) << r.error;
    if (c.started) {
      EXPECT_EQ(r.out, "fake");
      EXPECT_EQ(r.exit_code, 0);
    }
  }
}

TEST(RunProcessWindows, NeverLooksInTheWorkingFolder) {
  FakeToolFolder fakes;
  fakes.add("trovela-only-here.exe");
  test::ScopedEnvironment env;
  env.set("PATH", "C:\\windows\\system32");
  const fs::path old_dir = fs::current_path();
  fs::current_path(fakes.dir());
  ProcessResult r = run_process("trovela-only-here", {});
  fs::current_path(old_dir);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("trovela-only-here"), std::string::npos) << r.error;
}

TEST(RunProcessWindows, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "",           "plain",       "two words",   "tab\there",        "quote\"inside",
      "\"quoted\"", "back\\slash", "trailing\\",  "trailing space\\", "\\\"",
      "\\\\\"x",    "%PATH%",      "caf\xc3\xa9",
  };
  std::vector<std::string> argv = {"args", "-"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(kChild, argv);
  ASSERT_TRUE(r.started) << r.error;
  std::string expected = "-\n";
  for (const auto& arg : args) expected += arg + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(RunProcessWindows, BoundEndsTheChildsOwnChildren) {
  ProcessOptions options;
  // Time for two starts under Wine on a busy machine before the bound ends the tree.
  options.timeout = 8s;
  ProcessResult r = run_process(kChild, {"orphan-pid", "60000", "sleep", "60000"}, options);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.timed_out);
  ASSERT_FALSE(r.out.empty()) << "the child did not report what it left behind";
  const DWORD orphan = static_cast<DWORD>(std::stoul(r.out));
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, orphan);
  if (process != nullptr) {
    // Gone with the job, not after its minute.
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    CloseHandle(process);
  }
}

}  // namespace
}  // namespace trovela
