// The sandbox probe on a faked system: when it runs bubblewrap, how, and what it says.
#include "shell/gtk/sandbox_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace trovela::gtk {
namespace {

using ::testing::HasSubstr;

// Answers the probe's three questions (environment, files, running a program) from plain fields
// and records what was run. The defaults describe a healthy system, with no variables set,
// bubblewrap present and a run that ends with status 0, so a case changes only what it is about.
struct FakeSystem {
  std::map<std::string, std::string> environment;
  std::set<std::string> files{kWebKitBubblewrap};
  // As the cases below use them, the first three values are whether the program started, whether
  // it ran out of time and its exit status. The fifth is text the program wrote, and the last says
  // why it could not be started.
  ProcessResult answer{true, false, 0, "", "", ""};
  int runs = 0;
  std::vector<std::string> args;

  // The callbacks hold a pointer to this object and read its fields when called, so it must
  // outlive the returned services and stay where it is.
  SandboxServices services() {
    SandboxServices s;
    s.environment = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    s.exists = [this](const std::string& path) { return files.count(path) > 0; };
    s.run = [this](const std::string& program, const std::vector<std::string>& given) {
      ++runs;
      args = given;
      // Checked inside the fake so that every run is covered; a mismatch is recorded and the
      // answer is still returned.
      EXPECT_EQ(program, kWebKitBubblewrap);
      return answer;
    };
    return s;
  }
};

TEST(SandboxProbe, RunsBubblewrapAsWebKitWouldAndReportsItsOwnWords) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> arrange;
    std::optional<std::string> failure;  // a part of the text, or nothing
    int runs;
  };
  const Case cases[] = {
      {"sandbox starts", [](FakeSystem&) {}, std::nullopt, 1},
      {"user namespaces denied",
       [](FakeSystem& s) {
         s.answer = {true, false, 1, "", "bwrap: setting up uid map: Permission denied\n", ""};
       },
       "bwrap: setting up uid map: Permission denied", 1},
      {"the last line of several",
       [](FakeSystem& s) {
         s.answer = {
             true, false, 1, "", "warning\nbwrap: No permissions to creating new namespace\n", ""};
       },
       "bwrap: No permissions to creating new namespace", 1},
      {"a silent failure", [](FakeSystem& s) { s.answer = {true, false, 5, "", "", ""}; },
       "it ended with status 5", 1},
      {"hung", [](FakeSystem& s) { s.answer = {true, true, 137, "", "", ""}; },
       "did not finish within 10 s", 1},
      {"cannot be run",
       [](FakeSystem& s) { s.answer = {false, false, -1, "", "", "Permission denied"}; },
       "cannot be run: Permission denied", 1},
      {"not installed", [](FakeSystem& s) { s.files.clear(); }, "is missing", 0},
      {"turned off through WebKit's variable",
       [](FakeSystem& s) {
         // The prepared answer is a failure on purpose: a probe that ran despite the variable
         // would report "denied" and count one run, where no report and no run are expected.
         s.environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
         s.answer = {true, false, 1, "", "denied", ""};
       },
       std::nullopt, 0},
      {"the variable at 0 keeps it on",
       [](FakeSystem& s) {
         s.environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "0";
         s.answer = {true, false, 1, "", "denied", ""};
       },
       "denied", 1},
      {"inside Flatpak",
       [](FakeSystem& s) {
         s.files.insert("/.flatpak-info");
         s.answer = {true, false, 1, "", "denied", ""};
       },
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    c.arrange(system);
    const auto failure = find_sandbox_failure(system.services());
    // The count tells apart two outcomes that both report nothing: a sandbox that started (one
    // run) and a check that was skipped (none).
    EXPECT_EQ(system.runs, c.runs);
    ASSERT_EQ(failure.has_value(), c.failure.has_value()) << failure.value_or("(none)");
    if (failure) {
      EXPECT_THAT(*failure, HasSubstr(*c.failure));
    }
  }
}

TEST(SandboxProbe, AsksForTheNamespacesOfAWebProcessAndSaysWhatToDo) {
  FakeSystem system;
  (void)find_sandbox_failure(system.services());
  for (const char* flag : {"--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts"}) {
    EXPECT_THAT(system.args, ::testing::Contains(std::string(flag)));
  }
  const std::string line = sandbox_failure_line("bwrap: setting up uid map: Permission denied");
  EXPECT_THAT(line, HasSubstr("bwrap: setting up uid map: Permission denied"));
  EXPECT_THAT(line, HasSubstr("AppArmor"));
  EXPECT_THAT(line, HasSubstr("/etc/apparmor.d/trovela"));
  // The advice must stay on one line, without even a trailing newline.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace trovela::gtk
