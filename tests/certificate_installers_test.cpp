// The system-trust installers of every platform, run through the fake system tool.
#include "certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/certificate_fixture.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::CertificateTest;
using test::kCertificatePem;
using test::read_file;
using test::split_lines;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Used to assert that this host takes neither the Windows nor the macOS branch before install() is
// run for real.
std::string lower_os() {
  std::string name = os_name();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// ---------------------------------------------------------------------------------------------
// Installation through the fake tools

TEST_F(CertificateTest, WindowsInstallerMapsExitCodeAndErrorOutput) {
  // Calls the Windows branch directly, so it runs on a host without certutil: the fake tool on
  // PATH supplies the exit code and the error output.
  struct Case {
    std::string label;
    bool present;
    int exit_code;
    std::string err;
    std::pair<bool, std::string> expected;
  };
  // Exit 0 means "Installed" and the error output is ignored. Another status returns the error
  // output untouched, blanks and CRLF included, or "Failed" when there is none. A tool that cannot
  // be found has a message of its own.
  const std::vector<Case> cases = {
      {"exit 0", true, 0, "noise\n", {true, "Installed"}},
      {"exit 1 with error output",
       true,
       1,
       "  CertUtil: access denied \r\n",
       {false, "  CertUtil: access denied \r\n"}},
      {"exit 5 without error output", true, 5, "", {false, "Failed"}},
      {"tool missing", false, 0, "", {false, "certutil not found"}},
  };
  const std::string path = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both folders are rebuilt so that no tool and no recorded arguments survive from the case
    // before; otherwise "tool missing" would still find certutil.
    fs::remove_all(bin_);
    fs::remove_all(tools_);
    fs::create_directories(bin_);
    fs::create_directories(tools_);
    if (c.present) add_tool("certutil", c.exit_code, c.err);
    CertificateManager manager(services_);
    EXPECT_EQ(manager._install_windows(path), c.expected);
    // A tool that did not run has recorded no arguments to compare.
    if (c.present) {
      // With -user certutil works on the current user's store and not the machine's; the path has
      // to come last, as one argument.
      EXPECT_EQ(tool_args("certutil"),
                (std::vector<std::string>{"-user", "-addstore", "Root", path}));
    }
  }
}

// The keychain depends on one thing: whether login.keychain-db exists. If not, the old name is
// passed on without a check that it exists.
TEST_F(CertificateTest, MacosInstallerPicksKeychainAndMapsResult) {
  const fs::path keychains = home_ / "Library" / "Keychains";
  const std::string path = stored();
  struct Case {
    std::string label;
    bool db_exists;
    int exit_code;
    std::string err;
    std::pair<bool, std::string> expected;
    fs::path keychain;
  };
  const std::vector<Case> cases = {
      {"login.keychain-db present",
       true,
       0,
       "",
       {true, "Installed"},
       keychains / "login.keychain-db"},
      {"only the old name, which need not exist",
       false,
       0,
       "",
       {true, "Installed"},
       keychains / "login.keychain"},
      {"exit 1 with error output",
       true,
       1,
       "SecTrustSettingsSetTrustSettings: denied\n",
       {false, "SecTrustSettingsSetTrustSettings: denied\n"},
       keychains / "login.keychain-db"},
      {"exit 1 without error output",
       false,
       1,
       "",
       {false, "Failed"},
       keychains / "login.keychain"},
  };
  // Added once for the whole table; each case then changes its behaviour through the .exit and
  // .stderr files.
  add_tool("security");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the database file of the first case would remain and the second could not show
    // the fallback to the old name.
    fs::remove_all(keychains);
    if (c.db_exists) {
      fs::create_directories(keychains);
      write_file(keychains / "login.keychain-db", "");
    }
    write_file(tools_ / "security.exit", std::to_string(c.exit_code));
    write_file(tools_ / "security.stderr", c.err);
    CertificateManager manager(services_);
    EXPECT_EQ(manager._install_macos(path), c.expected);
    EXPECT_EQ(tool_args("security"),
              (std::vector<std::string>{"add-trusted-cert", "-r", "trustRoot", "-k",
                                        c.keychain.string(), path}));
  }

  // With the tool gone the call must still return a failure that has some text, and not the one
  // that belongs to the Windows branch.
  fs::remove(bin_ / "security");
  CertificateManager manager(services_);
  const auto [ok, message] = manager._install_macos(path);
  EXPECT_FALSE(ok);
  EXPECT_THAT(message, Not(IsEmpty()));
  EXPECT_NE(message, "certutil not found");
}

TEST_F(CertificateTest, LinuxInstallerCopiesFileAndRunsUpdateTool) {
  const fs::path dest_dir = home_ / ".local" / "share" / "ca-certificates";
  const std::string path = stored();
  const fs::path dest = dest_dir / "ca_192_168_1_20.crt";
  // The stored file gets mode 0644 while the older copy below has 0600, so equal modes at the end
  // show that the mode was copied along with the bytes.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);

  // An earlier, longer copy with other bits is replaced entirely.
  fs::create_directories(dest_dir);
  // The 4000 extra bytes would remain at the end if the file were overwritten without being cut to
  // its new length.
  write_file(dest, std::string(kCertificatePem) + std::string(4000, 'z'));
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);

  add_tool("update-ca-certificates");
  // More than a Linux pipe usually holds (64 KiB): if the output were piped and not drained, the
  // tool would block and the call would hang. The exact comparison below also shows that none of
  // it reaches the launcher's own output.
  write_file(tools_ / "update-ca-certificates.stdout", std::string(100000, 'o'));
  CertificateManager manager(services_);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(manager._install_linux(path), (std::pair<bool, std::string>{true, "Installed"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Cert] ✅ System trust store updated by " +
                (bin_ / "update-ca-certificates").string() + "\n");
  EXPECT_EQ(read_file(dest), read_file(path));
  EXPECT_EQ(fs::status(dest).permissions(), fs::status(path).permissions());
  // The tool is run without arguments; it finds the copied certificates by itself or not at all.
  EXPECT_EQ(tool_args("update-ca-certificates"), std::vector<std::string>{});

  // install() on this system takes the same branch (the copy is made again).
  ASSERT_NE(lower_os(), "windows");
  ASSERT_NE(lower_os(), "darwin");
  // Removed so that its presence after install() shows a new copy and not the one made above.
  fs::remove(dest);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(manager.install(path), (std::pair<bool, std::string>{true, "Installed"}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(dest));
  // The fake tool adds a line per run: one from the direct call, one from install().
  EXPECT_EQ(split_lines(read_file(tools_ / "update-ca-certificates.calls")).size(), 2u);
}

// A normal user's PATH lacks the sbin directories, and as a normal user the tool cannot write
// the system bundle: once the user's copy is made the installation holds, whatever became of
// the system store, and one line says which.
TEST_F(CertificateTest, LinuxInstallerSucceedsWhateverTheSystemToolDoes) {
  const std::string tool = "update-ca-certificates";
  const std::string not_updated =
      "[Cert] System trust store not updated (the launcher's window trusts the server on its "
      "own): ";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    // The whole captured output but for its line feed, so a second line would fail the case.
    std::string line;
  };
  // PATH is searched before the system directory, and a file without the execute bit does not
  // count. An empty PATH entry conventionally means the current directory; here it must not be
  // searched, and the tool lying there is reported as not found.
  const std::vector<Case> cases = {
      {"missing everywhere", [] {},
       not_updated + tool + " not found on PATH or in " + sbin_.string()},
      {"only in a system directory (a normal user's PATH)", [&] { add_tool_in(sbin_, tool); },
       "[Cert] ✅ System trust store updated by " + (sbin_ / tool).string()},
      {"on PATH first",
       [&] {
         // The copy in the system directory would exit with 9, so picking it by mistake would
         // change the reported line.
         add_tool_in(sbin_, tool, 9);
         add_tool(tool);
       },
       "[Cert] ✅ System trust store updated by " + (bin_ / tool).string()},
      {"fails as a normal user does",
       [&] { add_tool_in(sbin_, tool, 2, "cannot create /etc/ssl/certs/ca-certificates.crt\n"); },
       not_updated + (sbin_ / tool).string() + " failed with status 2"},
      {"a file of that name that is not executable",
       [&] { write_file(bin_ / tool, "#!/bin/sh\nexit 0\n"); },
       not_updated + tool + " not found on PATH or in " + sbin_.string()},
      {"only in the current directory, an empty PATH entry",
       [&] {
         // The leading colon makes the empty entry; the tool is then placed in the directory the
         // process changes to.
         env_.set("PATH", ":" + bin_.string());
         add_tool_in(root_, tool);
         ASSERT_EQ(::chdir(root_.c_str()), 0);
       },
       not_updated + tool + " not found on PATH or in " + sbin_.string()},
  };
  const fs::path dest = home_ / ".local" / "share" / "ca-certificates" / "ca_192_168_1_20.crt";
  // One case changes the working directory and PATH, which belong to the whole process, so both
  // are put back after the call and before the expectations.
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const fs::path& dir : {bin_, sbin_, tools_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    std::error_code ignored;
    // The tool from the current-directory case lies in the root, outside the three folders rebuilt
    // above.
    fs::remove(root_ / tool, ignored);
    // With the earlier copy gone, the comparison at the end of the loop shows that this very call
    // made one.
    fs::remove(dest, ignored);
    const std::string path = stored();
    c.arrange();
    CertificateManager manager(services_);
    ::testing::internal::CaptureStdout();
    const auto result = manager._install_linux(path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    fs::current_path(cwd);
    env_.set("PATH", bin_);
    // The result is the same for all the cases; the differences show in the log line alone.
    EXPECT_EQ(result, (std::pair<bool, std::string>{true, "Installed"}));
    EXPECT_EQ(out, c.line + "\n");
    EXPECT_EQ(read_file(dest), read_file(path));
  }
}

// The stored file is what the window trusts: without it nothing is installed. A home that
// cannot be written (read-only, an overlay, full) only keeps the user's copy from being made:
// one line, as for the system store, and the installation holds.
TEST_F(CertificateTest, LinuxInstallerNeedsTheStoredFileButNotTheUsersCopy) {
  CertificateManager manager(services_);
  add_tool("update-ca-certificates");
  struct Case {
    std::string label;
    std::function<void()> make_fail;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"the stored file is gone", [&] { fs::remove(cert_dir_ / "ca_10_0_0_9.crt"); }, false},
      {"the user's folder cannot be made",
       [&] {
         // A regular file named .local blocks the creation of the folders below it, for root as
         // well.
         fs::remove_all(home_ / ".local");
         write_file(home_ / ".local", "");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The record of an earlier run would make it look as if the tool had run in this case.
    fs::remove(tools_ / "update-ca-certificates.argv");
    // Saved anew for each case, since the first one deletes the file.
    const std::string other = manager._save("10.0.0.9", kCertificatePem);
    c.make_fail();
    ::testing::internal::CaptureStdout();
    const auto [ok, message] = manager._install_linux(other);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.installed);
    // The system tool still runs when the user's copy could not be made, but not when the stored
    // file is gone.
    EXPECT_EQ(fs::exists(tools_ / "update-ca-certificates.argv"), c.installed);
    if (c.installed) {
      EXPECT_EQ(message, "Installed");
      EXPECT_THAT(out, StartsWith("[Cert] User certificate folder not updated (the launcher's "
                                  "window trusts the server on its own): "));
      // One line for the user's folder and one for the system store.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    } else {
      // A failure prints nothing here: it travels in the returned message, which names the missing
      // file.
      EXPECT_EQ(out, "");
      EXPECT_THAT(message, HasSubstr(other));
    }
  }
}

// The system's name alone picks the branch; the branch's tool is what runs.
TEST_F(CertificateTest, InstallPicksTheBranchBySystemName) {
  // The tool is placed in the system directory alone. The Linux branch looks it up before running
  // it and so passes a full path, while the other two branches pass a bare name.
  add_tool_in(sbin_, "update-ca-certificates");
  const std::string update = (sbin_ / "update-ca-certificates").string();
  // Upper and lower case do not matter. A name that is neither Windows nor Darwin, even an empty
  // one, leads to the Linux branch.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Windows", "certutil"}, {"WINDOWS", "certutil"}, {"Darwin", "security"},
      {"Linux", update},       {"FreeBSD", update},     {"", update},
  };
  for (const auto& [system, program] : cases) {
    SCOPED_TRACE("system \"" + system + "\"");
    // Shared, because std::function copies what it captures: copies of the services still record
    // into this one list.
    auto ran = std::make_shared<std::vector<std::string>>();
    CertificateServices services = services_;
    // The name is copied into the function, which therefore does not depend on the loop's
    // variable.
    services.os_name = [name = system] { return name; };
    services.run_process = [ran](const std::string& name, const std::vector<std::string>&,
                                 const ProcessOptions& options) {
      ran->push_back(name);
      // Expected on each branch, not just on the Windows one.
      EXPECT_TRUE(options.hidden_window);
      ProcessResult result;
      // A started process with status 0 is what the installers take for success; no real program
      // runs in this test.
      result.started = true;
      result.exit_code = 0;
      return result;
    };
    CertificateManager manager(services);
    const std::string path = manager._save("192.168.1.20", kCertificatePem);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(manager.install(path), (std::pair<bool, std::string>{true, "Installed"}));
    ::testing::internal::GetCapturedStdout();
    // Compares the whole list, so a second program run by the same branch would fail too.
    EXPECT_EQ(*ran, std::vector<std::string>{program});
  }
}

}  // namespace
}  // namespace trovela
