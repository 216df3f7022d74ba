/*
 * Runs the certificate code against real files, child processes and loopback HTTP servers:
 * fetching /ca.crt, turning a DER body into PEM, storing it under the address's name, checking it,
 * installing it per platform, and the worker thread that takes these steps in order. The
 * CertificateTest fixture gives each test its own directories, environment, config and
 * CertificateServices value, from which the managers are usually built. Installer tests steer a
 * fake tool through small files in tools_ and read back the arguments it left there. Worker tests
 * record callbacks in a mutex-guarded Recorder and wait for a shared token to expire, which shows
 * that the thread has let go of its callables. Printed lines are captured and compared as well,
 * since they are part of the checked behaviour.
 */
#include "certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config.h"
#include "platform/os.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_files.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::split_lines;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string lower_os() {
  std::string name = os_name();
  // std::tolower is defined for EOF and values that fit an unsigned char, so a char that may be
  // negative is cast before the call and the int result is cast back.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// A body that begins like a DER certificate (SEQUENCE with a two-byte length).
std::string der_body(std::size_t size) {
  // The size must be at least 2, because the first two bytes are overwritten below without a
  // check.
  std::string body(size, '\0');
  // A repeating but position-dependent pattern, so a shifted or dropped byte changes the Base64
  // text: index 2 gives 2 * 37 + 11 = 85, index 7 gives 270 & 0xff = 14.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 37 + 11) & 0xff);
  body[0] = '\x30';
  body[1] = '\x82';
  return body;
}

// The PEM text libcrypto's own PEM writer makes of the same bytes: an oracle independent of
// the conversion under test.
std::string openssl_pem(std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher header is written (the empty string), and the data need not parse as a certificate:
  // the writer only wraps and encodes the bytes it is handed.
  PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  // BIO_get_mem_ptr lends out the BIO's own buffer, so the text is copied into the string before
  // BIO_free releases that buffer.
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  std::string pem(memory->data, memory->length);
  BIO_free(bio);
  return pem;
}

// Has the PEM marker lines but no parseable certificate between them. That is enough for _save,
// download and verify, while the worker refuses the same text as "Invalid certificate"; tests that
// need the worker to succeed call test::make_certificate instead.
constexpr std::string_view kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFa\n"
    "-----END CERTIFICATE-----\n";

// Everything a test touches lives under one temporary root: HOME, TMPDIR (and so CERT_PATH),
// XDG_DATA_HOME (and so the remembered CA keys), the fake tools' directory at the front of an
// otherwise empty PATH, and their control files.
class CertificateTest : public ::testing::Test {
 protected:
  // The order matters: the directories exist before the environment names them, the environment is
  // set before the config is initialised, and CERT_PATH is read only after that. A manager built
  // before this point would see another certificate folder.
  void SetUp() override {
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    tools_ = root_ / "tools";
    data_ = root_ / "data";
    // data_ is left out, so the folder that holds the remembered keys does not exist at first and
    // a successful first use has to create it.
    for (const auto& dir : {home_, bin_, tools_, root_ / "tmp"}) fs::create_directories(dir);
    env_.set("HOME", home_);
    env_.set("TMPDIR", root_ / "tmp");
    env_.set("XDG_DATA_HOME", data_);
    env_.set("PATH", bin_);
    // Tells the fake tool where its control files are: it takes its exit code and output from
    // there and leaves its arguments and a list of its starts there.
    env_.set("TROVELA_FAKE_TOOL_DIR", tools_);
    // The system directories looked in after PATH: never this machine's own /usr/sbin, whose
    // update-ca-certificates would rebuild the host's CA bundle when the tests run as root.
    sbin_ = root_ / "sbin";
    fs::create_directories(sbin_);
    // Replaces the list rather than adding to it, so a tool that is missing from both bin_ and
    // sbin_ counts as not found, whatever the machine has installed.
    services_.system_tool_dirs = {sbin_};
    config::initialize_with(root_ / "base", root_ / "tmp", false);
    // Copied once here. Tests that change config::CERT_PATH still find the fixture's folder in
    // cert_dir_.
    cert_dir_ = config::CERT_PATH;
    ASSERT_TRUE(fs::is_directory(cert_dir_));
  }

  // Runs before the members are destroyed, so the variables stop pointing into the temporary root
  // before that root goes away.
  void TearDown() override { env_.restore(); }

  // Puts the fake tool on PATH under the given name, told to write err and exit with code.
  void add_tool(const std::string& name, int exit_code = 0, const std::string& err = "") {
    add_tool_in(bin_, name, exit_code, err);
  }
  void add_tool_in(const fs::path& dir, const std::string& name, int exit_code = 0,
                   const std::string& err = "") {
    // One fake program serves as several tools through links of different names. create_symlink
    // throws when the link already exists, so a loop that adds the same tool again has to empty
    // the directory first.
    fs::create_symlink(TROVELA_FAKE_TOOL, dir / name);
    // The control files are keyed by the tool's name alone, not by its directory: adding the same
    // name in a second directory overwrites the exit code given for the first.
    write_file(tools_ / (name + ".exit"), std::to_string(exit_code));
    // An empty err leaves an earlier .stderr file in place, so cases that go from some error
    // output to none have to clear tools_ or write the file themselves.
    if (!err.empty()) write_file(tools_ / (name + ".stderr"), err);
  }
  // The arguments of the tool's last start, or nothing when it never started.
  std::optional<std::vector<std::string>> tool_args(const std::string& name) const {
    // Keeps "never started" apart from "started without arguments": the first gives nullopt, the
    // second an empty vector.
    if (!fs::exists(tools_ / (name + ".argv"))) return std::nullopt;
    return split_lines(read_file(tools_ / (name + ".argv")));
  }

  // A stored certificate, as the download would leave it.
  std::string stored(const std::string& content = std::string(kPem)) {
    // Goes through _save with a manager of its own, so the file gets the real name,
    // ca_192_168_1_20.crt, and the real permissions instead of ones made up here.
    CertificateManager manager(services_);
    return manager._save("192.168.1.20", content);
  }

  test::TempDir temp_{"trovela_cert_test."};
  // Initialised from temp_, so it has to be declared after it; members are initialised in the
  // order of declaration.
  const fs::path root_ = temp_.path();
  fs::path home_, bin_, sbin_, tools_, data_, cert_dir_;
  // Declared after temp_ and so destroyed before it, which keeps the order of TearDown:
  // environment first, directory second.
  test::ScopedEnv env_;
  // The real services, with the fixture's own system tool directory.
  CertificateServices services_ = CertificateServices::real();
};

// ---------------------------------------------------------------------------------------------
// Storage and conversion

TEST_F(CertificateTest, DerBodiesBecomeExactPem) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> line_lengths;  // of the Base64 lines
  };
  // Base64 makes 4 characters of each started group of 3 bytes, cut into lines of 64. 1000 bytes
  // give 334 groups, 1336 characters, 20 full lines and one of 56. 48 bytes fill exactly one line,
  // 49 spill a padded group of 4 onto a second, and 2 bytes make a single padded group.
  const std::vector<Case> cases = {
      {1000, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 56}},
      {48, {64}},
      {49, {64, 4}},
      {2, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DER body of " + std::to_string(c.size) + " bytes");
    const std::string der = der_body(c.size);
    const std::string pem = CertificateManager::_to_pem(der);
    EXPECT_EQ(pem, openssl_pem(der));

    const std::vector<std::string> lines = split_lines(pem);
    // The two extra lines are the BEGIN and END markers. This is an ASSERT because the loop below
    // indexes lines by the expected count.
    ASSERT_EQ(lines.size(), c.line_lengths.size() + 2);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (std::size_t i = 0; i < c.line_lengths.size(); ++i) {
      EXPECT_EQ(lines[i + 1].size(), c.line_lengths[i]) << "line " << i + 2;
    }
    EXPECT_EQ(pem.back(), '\n');
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    // An empty line would show up with the 48-byte body if the converter broke the line after 64
    // characters and then once more at the end.
    EXPECT_EQ(pem.find("\n\n"), std::string::npos);

    // What _save stores is that same text, under the address's name.
    CertificateManager manager(services_);
    const std::string path = manager._save("192.168.1.20", der);
    EXPECT_EQ(path, (cert_dir_ / "ca_192_168_1_20.crt").string());
    EXPECT_EQ(read_file(path), pem);
  }
}

TEST_F(CertificateTest, OtherBodiesAreStoredByteForByte) {
  const std::string two = std::string(kPem) + std::string(kPem);
  // None of these begins with the two DER bytes, so no conversion applies: line ends, text around
  // the certificates and a missing final line feed have to survive as they came.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CRLF line ends", "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n"},
      {"text before the marker and two certificates", "issued by the server\n" + two + "tail"},
      {"no final line feed", std::string(kPem.substr(0, kPem.size() - 1))},
  };
  CertificateManager manager(services_);
  for (const auto& [label, body] : cases) {
    SCOPED_TRACE(label);
    // The same address is used for each case, so every save also replaces the file of the one
    // before.
    const std::string path = manager._save("10.0.0.1", body);
    EXPECT_EQ(read_file(path), body);
  }
}

TEST_F(CertificateTest, DerPrefixAloneDecidesConversion) {
  // Begins like DER although it also holds the PEM marker: converted all the same.
  const std::string body = std::string("\x30\x82", 2) + std::string(kPem);
  CertificateManager manager(services_);
  const std::string path = manager._save("10.0.0.1", body);
  // The expected text encodes the whole body, with the embedded marker lines turned into Base64
  // like the other bytes.
  EXPECT_EQ(read_file(path), CertificateManager::_to_pem(body));
}

TEST_F(CertificateTest, SaveReplacesWholeFileAndLeavesNoTemporaryFiles) {
  CertificateManager manager(services_);
  // The first content is 5000 bytes longer than the second, so writing over the old file without
  // truncating or replacing it would leave a tail of x that the comparison finds.
  manager._save("10.0.0.1", std::string(kPem) + std::string(5000, 'x'));
  const std::string path = manager._save("10.0.0.1", kPem);
  EXPECT_EQ(read_file(path), kPem);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cert_dir_)) {
    names.push_back(entry.path().filename().string());
  }
  // Exactly one name, after two saves: the temporary file a save writes through has been renamed
  // or removed each time.
  EXPECT_THAT(names, ::testing::ElementsAre("ca_10_0_0_1.crt"));
  // Masks out the owner's bits and requires the rest to be empty, so no group or other permission
  // may be set, whatever the owner has.
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(CertificateTest, SaveRefusesAddressesThatAreNotDottedQuads) {
  CertificateManager manager(services_);
  // The address becomes part of a file name, so the whole string has to match. The second entry
  // starts with a valid quad and the last one ends in a line feed, which catches a check that
  // looks at the beginning only or tolerates a final newline.
  for (const std::string ip : {"../../etc/x", "1.2.3.4/../5", "localhost", "", "1.2.3.4\n"}) {
    SCOPED_TRACE("address \"" + ip + "\"");
    EXPECT_THROW(manager._save(ip, kPem), std::invalid_argument);
  }
  // The refusal comes before anything is written: not even a temporary file is left.
  EXPECT_TRUE(fs::is_empty(cert_dir_));
}

TEST_F(CertificateTest, SaveRefusesUnsafeDirectory) {
  struct Case {
    std::string label;
    std::function<void()> make_unsafe;
    std::string text;
  };
  // Target of the symbolic link case. It has owner-only permissions there, so the link itself, not
  // the directory behind it, must be the reason for the refusal.
  const fs::path elsewhere = root_ / "elsewhere";
  std::vector<Case> cases = {
      {"group-writable",
       [&] { fs::permissions(cert_dir_, fs::perms::group_write, fs::perm_options::add); },
       "writable by other users"},
      {"world-writable",
       [&] { fs::permissions(cert_dir_, fs::perms::others_write, fs::perm_options::add); },
       "writable by other users"},
      {"a symbolic link to a private directory",
       [&] {
         fs::remove(cert_dir_);
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, cert_dir_);
       },
       "symbolic link"},
      {"a regular file",
       [&] {
         fs::remove(cert_dir_);
         write_file(cert_dir_, "");
       },
       "not a directory"},
  };
  // Giving a directory to another user needs root, so this case is added only when the tests run
  // as root and is absent otherwise.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [&] { ASSERT_EQ(::chown(cert_dir_.c_str(), 4242, 4242), 0); },
                     "not owned by the current user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CertificateManager manager(services_);  // while the directory is still a fine one
    // The folder turns bad after the constructor has accepted it, so a pass here means that _save
    // repeats the check itself and does not rely on the one made at construction.
    c.make_unsafe();
    // EXPECT_THROW cannot look at the message, and the message has to name the right reason, so
    // the exception is caught by hand.
    try {
      manager._save("10.0.0.1", kPem);
      ADD_FAILURE() << "stored into an unsafe directory";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    }
    // For the link case this shows that the file was not written through the link; in the others
    // the directory does not exist and the check holds trivially.
    EXPECT_FALSE(fs::exists(elsewhere / "ca_10_0_0_1.crt"));
    std::error_code ignored;
    // remove_all on a symbolic link removes the link and not what it points to, so the target is
    // removed separately. Errors are ignored because a case may not have made both.
    fs::remove_all(cert_dir_, ignored);
    fs::remove_all(elsewhere, ignored);
    // Starts the next case from a private directory again, since its manager must be constructible
    // before the folder is spoiled.
    ASSERT_EQ(::mkdir(cert_dir_.c_str(), 0700), 0);
  }
}

TEST_F(CertificateTest, ConstructorCreatesPrivateDirectoryOrFails) {
  // SetUp has made the folder, so it has to go before the constructor can be seen to create it.
  fs::remove(cert_dir_);
  const mode_t saved_umask = ::umask(0);  // the mode must not depend on the caller's umask
  CertificateManager manager(services_);
  ::umask(saved_umask);
  EXPECT_EQ(manager.cert_dir, config::CERT_PATH);
  ASSERT_TRUE(fs::is_directory(cert_dir_));
  // Exact equality with owner_all: with the umask at 0, a directory made with default bits would
  // come out open to everybody and fail here.
  EXPECT_EQ(fs::status(cert_dir_).permissions(), fs::perms::owner_all);

  CertificateManager again(services_);  // an existing directory is fine
  EXPECT_EQ(again.cert_dir, cert_dir_);

  // CERT_PATH is global state that the loop overwrites, so the value is kept and put back at the
  // end of the test.
  const fs::path saved = config::CERT_PATH;
  // Two ways to fail that hold for root as well: a folder whose parent is missing, and a path
  // already taken by a regular file.
  for (const fs::path& path : {root_ / "missing" / "trovela_certs", root_ / "a_file"}) {
    SCOPED_TRACE(path.string());
    write_file(root_ / "a_file", "");
    config::CERT_PATH = path;
    EXPECT_THROW(CertificateManager{}, CertificateFolderError);
    // The worker's constructor throws on the calling thread, before start, so a bad folder is
    // reported without any callback having been registered.
    EXPECT_THROW(CertificateWorker("10.0.0.1", 8443), CertificateFolderError);
    try {
      CertificateManager refused;
    } catch (const CertificateFolderError& failure) {
      // What a person can do about it, and that nobody has to.
      EXPECT_THAT(failure.what(),
                  StartsWith("Cannot write the certificate folder " + path.string() + " ("));
      EXPECT_THAT(failure.what(), HasSubstr("Free some disk space, or make the folder writable "
                                            "for this user; setup tries again by itself."));
    }
  }
  // The constructor makes the last directory of the path and not its missing parents.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  config::CERT_PATH = saved;
}

// A process id that no live process has: a child that has ended and been reaped.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the test process; a plain exit
  // could print buffered test output twice.
  if (child == 0) ::_exit(0);
  // The wait is what makes the id count as ended: until it is reaped, a finished child remains as
  // a zombie and its id still answers as existing.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(CertificateTest, ConstructorRemovesOnlyTemporaryFilesOfEndedSaves) {
  const std::string dead = std::to_string(ended_process_id());
  const std::string own = std::to_string(::getpid());
  // The parent, typically the shell or test runner, stands for a live process other than this one.
  const std::string live = std::to_string(::getppid());
  const fs::path outside = root_ / "outside.crt";
  write_file(outside, kPem);
  // make puts something at the given path, and removed says whether the constructor is expected to
  // take it away.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto file = [](const fs::path& path) { write_file(path, "-----BEGIN CERT"); };
  // The pattern that qualifies is a dot, the certificate's name for a dotted quad, a process id, a
  // second number and .tmp, as in .ca_10_0_0_1.crt.<pid>.17.tmp. Each name that must stay differs
  // from it in one respect, so a looser pattern fails on a specific case.
  std::vector<Case> cases = {
      {".ca_192_168_1_20.crt." + dead + ".0.tmp", file, true},
      {".ca_10_0_0_1.crt." + dead + ".17.tmp", file, true},
      {".ca_10_0_0_1.crt.0.3.tmp", file, true},  // no writer can have pid 0
      // A writer that may still be at work: this process (another worker) or a live one.
      {".ca_10_0_0_1.crt." + own + ".0.tmp", file, false},
      {".ca_10_0_0_1.crt." + live + ".0.tmp", file, false},
      // Not the name a save gives its temporary file.
      {".ca_10_0_0_1.crt." + dead + ".0.tmp.old", file, false},
      {"ca_10_0_0_1.crt." + dead + ".0.tmp", file, false},
      {".ca_10_0_0.crt." + dead + ".0.tmp", file, false},
      {".ca_host.crt." + dead + ".0.tmp", file, false},
      {".trusted_ca_keys." + dead + ".0.tmp", file, false},
      {".ca_10_0_0_1.crt." + dead + ".tmp", file, false},
      {"ca_10_0_0_1.crt", file, false},
      // The right name on something a save never leaves: not followed, not removed.
      {".ca_10_0_0_2.crt." + dead + ".0.tmp",
       [&](const fs::path& path) { fs::create_symlink(outside, path); }, false},
      {".ca_10_0_0_3.crt." + dead + ".0.tmp",
       [](const fs::path& path) { fs::create_directory(path); }, false},
  };
  if (::geteuid() == 0) {
    cases.push_back({".ca_10_0_0_4.crt." + dead + ".0.tmp",
                     [&](const fs::path& path) {
                       // The file is written first and handed over afterwards. Its name and its
                       // ended writer both qualify, so the foreign owner alone has to keep it.
                       file(path);
                       ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
                     },
                     false});
  }
  // The whole set is in place before the manager is built, so a single constructor call has to
  // tell the entries apart.
  for (const Case& c : cases) c.make(cert_dir_ / c.name);

  CertificateManager manager(services_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the entry itself, where exists would follow the link. Comparing the
    // two booleans checks both directions: what should go is gone and what should stay is there.
    EXPECT_EQ(fs::symlink_status(cert_dir_ / c.name).type() == fs::file_type::not_found, c.removed);
  }
  // Removing or rewriting through the link would have hit this file outside the folder.
  EXPECT_EQ(read_file(outside), kPem);

  // A directory that others may write to is not used (another account may have made it or put
  // files there), and what it holds is left as it is.
  const std::string stale = ".ca_10_0_0_9.crt." + dead + ".0.tmp";
  // Created after the first constructor has run and named so that the cleanup would remove it.
  // That it survives the second constructor shows that the folder is judged before anything in it
  // is deleted.
  file(cert_dir_ / stale);
  fs::permissions(cert_dir_, fs::perms::others_write, fs::perm_options::add);
  EXPECT_THROW(CertificateManager{}, CertificateFolderError);
  EXPECT_TRUE(fs::exists(cert_dir_ / stale));
}

TEST_F(CertificateTest, VerifyChecksTheFileAsItIsNow) {
  CertificateManager manager(services_);
  // Saved through another manager, so verify can depend only on the path it is given and not on
  // anything remembered from a save.
  const std::string path = stored();
  EXPECT_TRUE(manager.verify(path));

  // The marker may stand after other text; verify does not require it at the start of the file.
  write_file(path, "some text first\n" + std::string(kPem));
  EXPECT_TRUE(manager.verify(path));
  write_file(path, "<html>not a certificate</html>");
  EXPECT_FALSE(manager.verify(path));
  fs::remove(path);
  // A missing file is an ordinary false, not an exception, and the caller needs no existence check
  // of its own.
  EXPECT_FALSE(manager.verify(path));
  EXPECT_FALSE(manager.verify(cert_dir_.string()));  // a directory cannot be read as a file
}

// ---------------------------------------------------------------------------------------------
// Installation through the fake tools

TEST_F(CertificateTest, WindowsInstallerMapsExitCodeAndErrorOutput) {
  struct Case {
    std::string label;
    bool present;
    int exit_code;
    std::string err;
    // The pair is success and message. On failure the message is the tool's error output
    // untouched, with spaces and line ends, or "Failed" when there was none; on success the output
    // is ignored.
    std::pair<bool, std::string> expected;
  };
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
    // Both directories are emptied for each case: the old link would make add_tool throw, and an
    // old .stderr or .argv file would carry over into a case that expects none. The stored
    // certificate lies in cert_dir_ and is not affected.
    fs::remove_all(bin_);
    fs::remove_all(tools_);
    fs::create_directories(bin_);
    fs::create_directories(tools_);
    if (c.present) add_tool("certutil", c.exit_code, c.err);
    CertificateManager manager(services_);
    // Calls the Windows branch directly, so it can be checked on a system where install would pick
    // another one.
    EXPECT_EQ(manager._install_windows(path), c.expected);
    if (c.present) {
      // The certificate's path has to arrive as a single argument after the fixed ones, and the
      // store chosen is the current user's.
      EXPECT_EQ(tool_args("certutil"),
                (std::vector<std::string>{"-user", "-addstore", "Root", path}));
    }
  }
}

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
  // The newer database name is used when the file exists; otherwise the older name is passed on
  // without a look at whether it exists. The result mapping is the same as for Windows.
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
  // Linked once for the whole loop. The cases rewrite the control files below instead, including
  // an empty .stderr to cancel earlier error output.
  add_tool("security");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases alternate between having the database file and not having it, so the directory is
    // emptied before each one.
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

  // With the link gone nothing can be started. The message is left open, but it must say something
  // and must not be the fixed text of the Windows branch.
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
  // Gives the stored file 0644, while the older copy below gets 0600, so the later comparison of
  // permissions shows that the bits were copied too.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);

  // An earlier, longer copy with other bits is replaced entirely.
  fs::create_directories(dest_dir);
  write_file(dest, std::string(kPem) + std::string(4000, 'z'));
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);

  add_tool("update-ca-certificates");
  // More than a pipe commonly holds (64 KiB on Linux), so a run that piped the tool's output
  // without reading it would hang here. The exact comparison of captured output also shows that
  // none of it reaches the launcher's own output.
  write_file(tools_ / "update-ca-certificates.stdout", std::string(100000, 'o'));
  CertificateManager manager(services_);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(manager._install_linux(path), (std::pair<bool, std::string>{true, "Installed"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Cert] ✅ System trust store updated by " +
                (bin_ / "update-ca-certificates").string() + "\n");
  EXPECT_EQ(read_file(dest), read_file(path));
  EXPECT_EQ(fs::status(dest).permissions(), fs::status(path).permissions());
  // An empty vector and not nullopt: the tool was started, with no arguments.
  EXPECT_EQ(tool_args("update-ca-certificates"), std::vector<std::string>{});

  // install() on this system takes the same branch (the copy is made again).
  ASSERT_NE(lower_os(), "windows");
  ASSERT_NE(lower_os(), "darwin");
  // With the earlier copy removed, its return can only come from the install call.
  fs::remove(dest);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(manager.install(path), (std::pair<bool, std::string>{true, "Installed"}));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(dest));
  // The tool adds a line to .calls for each start: one from _install_linux and one from install.
  EXPECT_EQ(split_lines(read_file(tools_ / "update-ca-certificates.calls")).size(), 2u);
}

// A normal user's PATH lacks the sbin directories, and as a normal user the tool cannot write
// the system bundle: once the user's copy is made the installation holds, whatever became of
// the system store, and one line says which.
TEST_F(CertificateTest, LinuxInstallerSucceedsWhateverTheSystemToolDoes) {
  const std::string tool = "update-ca-certificates";
  // Shared beginning of the line for the failing cases; what follows it names either the tool that
  // was not found or the one that failed and its status.
  const std::string not_updated =
      "[Cert] System trust store not updated (the launcher's window trusts the server on its "
      "own): ";
  // arrange sets up where the tool can be found, and line is the full output expected, without its
  // line feed.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"missing everywhere", [] {},
       not_updated + tool + " not found on PATH or in " + sbin_.string()},
      {"only in a system directory (a normal user's PATH)", [&] { add_tool_in(sbin_, tool); },
       "[Cert] ✅ System trust store updated by " + (sbin_ / tool).string()},
      {"on PATH first",
       [&] {
         // Both directories hold the tool, and the path in the printed line tells which one was
         // started: the one on PATH comes before the system directories.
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
         // In PATH an empty entry traditionally means the current directory. The tool is put there
         // and the process moves there, so a lookup that honoured the empty entry would find it
         // and print its path instead.
         env_.set("PATH", ":" + bin_.string());
         add_tool_in(root_, tool);
         ASSERT_EQ(::chdir(root_.c_str()), 0);
       },
       not_updated + tool + " not found on PATH or in " + sbin_.string()},
  };
  const fs::path dest = home_ / ".local" / "share" / "ca-certificates" / "ca_192_168_1_20.crt";
  // One case changes the working directory, which belongs to the whole process, so it has to be
  // restored for the cases and tests that follow.
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // sbin_ is emptied as well as bin_, or a tool added by an earlier case would be found in a
    // case that expects none.
    for (const fs::path& dir : {bin_, sbin_, tools_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    std::error_code ignored;
    fs::remove(root_ / tool, ignored);
    fs::remove(dest, ignored);
    const std::string path = stored();
    c.arrange();
    CertificateManager manager(services_);
    ::testing::internal::CaptureStdout();
    const auto result = manager._install_linux(path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Directory and PATH are put back before the checks, so a failing expectation cannot leave
    // them changed for the next case.
    fs::current_path(cwd);
    env_.set("PATH", bin_);
    EXPECT_EQ(result, (std::pair<bool, std::string>{true, "Installed"}));
    // Compares the whole output, so exactly one line is printed and the tool's own error text is
    // not part of it.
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
         // A regular file where a directory is needed makes creating the folders below it fail for
         // root too, which permission bits would not.
         fs::remove_all(home_ / ".local");
         write_file(home_ / ".local", "");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the trace of the previous case, so that the file's existence afterwards speaks for
    // this case alone.
    fs::remove(tools_ / "update-ca-certificates.argv");
    const std::string other = manager._save("10.0.0.9", kPem);
    c.make_fail();
    ::testing::internal::CaptureStdout();
    const auto [ok, message] = manager._install_linux(other);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.installed);
    // The tool runs only when the stored file was there: a missing source ends the installation
    // before the system store is touched, while a failed copy does not.
    EXPECT_EQ(fs::exists(tools_ / "update-ca-certificates.argv"), c.installed);
    if (c.installed) {
      EXPECT_EQ(message, "Installed");
      EXPECT_THAT(out, StartsWith("[Cert] User certificate folder not updated (the launcher's "
                                  "window trusts the server on its own): "));
      // One line about the user's folder and one about the system store, whose update goes on
      // after the failed copy.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    } else {
      EXPECT_EQ(out, "");
      // The failure has to name the path of the file that is missing.
      EXPECT_THAT(message, HasSubstr(other));
    }
  }
}

// The system's name alone picks the branch; the branch's tool is what runs.
TEST_F(CertificateTest, InstallPicksTheBranchBySystemName) {
  // The Linux branch looks the tool up itself and starts it by full path, so it needs a file to
  // find. The other two branches hand over a bare name, and nothing has to exist for them here.
  add_tool_in(sbin_, "update-ca-certificates");
  const std::string update = (sbin_ / "update-ca-certificates").string();
  // The comparison ignores case, and a name that is neither Windows nor Darwin, even an empty one,
  // goes to the Linux branch.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Windows", "certutil"}, {"WINDOWS", "certutil"}, {"Darwin", "security"},
      {"Linux", update},       {"FreeBSD", update},     {"", update},
  };
  for (const auto& [system, program] : cases) {
    SCOPED_TRACE("system \"" + system + "\"");
    // Shared with the lambda, because the services are copied into the manager and the copy has to
    // write to the vector that the test reads.
    auto ran = std::make_shared<std::vector<std::string>>();
    CertificateServices services = services_;
    // The init-capture gives the function its own copy of the name, so it does not depend on the
    // loop's element.
    services.os_name = [name = system] { return name; };
    services.run_process = [ran](const std::string& name, const std::vector<std::string>&,
                                 const ProcessOptions& options) {
      ran->push_back(name);
      EXPECT_TRUE(options.hidden_window);
      ProcessResult result;
      // Without started the result would read as a tool that could not be launched, and the exit
      // code would not count.
      result.started = true;
      result.exit_code = 0;
      return result;
    };
    CertificateManager manager(services);
    const std::string path = manager._save("192.168.1.20", kPem);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(manager.install(path), (std::pair<bool, std::string>{true, "Installed"}));
    ::testing::internal::GetCapturedStdout();
    // Exactly one program per installation: nothing from another branch is tried before or after
    // it.
    EXPECT_EQ(*ran, std::vector<std::string>{program});
  }
}

// ---------------------------------------------------------------------------------------------
// Download from a real loopback server

using test::HttpTestServer;

TEST_F(CertificateTest, DownloadOutcomes) {
  services_.download_deadline = 1.5;  // the trickling answer below would otherwise run 30 s
  HttpTestServer server;
  const std::string url = server.url("/ca.crt");
  const std::string path = (cert_dir_ / "ca_127_0_0_1.crt").string();
  // Differs from every answer served below, so the final comparison can tell an untouched file
  // from one rewritten with the same certificate.
  const std::string previous = "earlier download\n" + std::string(kPem);
  const std::string der = der_body(700);
  const std::string pem_after_text = "subject=Trovela CA\r\n" + std::string(kPem);

  // Which output is expected: the opening line alone, that line and the saved path, or that line
  // and an error.
  enum class Lines { downloading, saved, error };
  struct Case {
    std::string label;
    HttpTestServer::Behaviour answer;
    Lines lines;
    std::optional<std::string> stored;  // nothing: the earlier file is left as it was
  };
  // Announces 5000 bytes but sends only the short PEM text, then ends. The part that arrived
  // contains both markers, so only the length check can reject it.
  auto cut_short = HttpTestServer::respond(200, std::string(kPem));
  cut_short.announced_length = 5000;
  // Two kinds of failure are kept apart. A complete answer that is no certificate or has the wrong
  // status prints no error line, and the caller gets nullopt. An answer that breaks off, is too
  // long (2u << 20 is 2 MiB against a limit of 1 MiB), is too slow or is not HTTP prints one.
  const std::vector<Case> cases = {
      {"200 DER", HttpTestServer::respond(200, der), Lines::saved,
       CertificateManager::_to_pem(der)},
      {"200 PEM after text, chunked",
       HttpTestServer::respond(200, pem_after_text, HttpTestServer::Framing::chunked), Lines::saved,
       pem_after_text},
      {"200 body starting 0x30 0x81", HttpTestServer::respond(200, std::string("\x30\x81zz", 4)),
       Lines::downloading, std::nullopt},
      {"200 body starting 0x30 0x83", HttpTestServer::respond(200, std::string("\x30\x83zz", 4)),
       Lines::downloading, std::nullopt},
      {"200 HTML", HttpTestServer::respond(200, "<html>login</html>"), Lines::downloading,
       std::nullopt},
      {"404 with a valid PEM body", HttpTestServer::respond(404, std::string(kPem)),
       Lines::downloading, std::nullopt},
      {"200 empty", HttpTestServer::respond(200, ""), Lines::downloading, std::nullopt},
      {"body over 1 MiB, announced",
       HttpTestServer::huge(2u << 20, HttpTestServer::Framing::content_length), Lines::error,
       std::nullopt},
      {"body over 1 MiB, close-delimited",
       HttpTestServer::huge(2u << 20, HttpTestServer::Framing::close), Lines::error, std::nullopt},
      {"connection closed without an answer", HttpTestServer::close_immediately(), Lines::error,
       std::nullopt},
      {"transfer cut short", cut_short, Lines::error, std::nullopt},
      {"trickling answer ended by the deadline", HttpTestServer::trickle(std::string(kPem), 4),
       Lines::error, std::nullopt},
      {"not HTTP at all", HttpTestServer::raw("SSH-2.0-OpenSSH_9.2\r\n"), Lines::error,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.route("/ca.crt", c.answer);
    CertificateManager manager(services_);
    // Each case starts with an earlier file in place, so a failed download can be seen to leave it
    // alone.
    manager._save("127.0.0.1", previous);

    ::testing::internal::CaptureStdout();
    const std::optional<std::string> result = manager.download("127.0.0.1", server.port());
    const std::vector<std::string> lines = split_lines(::testing::internal::GetCapturedStdout());

    ASSERT_THAT(lines, Not(IsEmpty()));
    EXPECT_EQ(lines[0], "[Cert] Downloading: " + url);
    switch (c.lines) {
      case Lines::downloading:
        EXPECT_EQ(lines.size(), 1u);
        break;
      case Lines::saved:
        EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "[Cert] ✅ Saved: " + path}));
        break;
      case Lines::error:
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[1], StartsWith("[Cert] ❌ Error: "));
        // Some reason has to follow the prefix; its wording comes from lower layers and is not
        // fixed here.
        EXPECT_GT(lines[1].size(), std::string("[Cert] ❌ Error: ").size());
        break;
    }
    EXPECT_EQ(result.has_value(), c.stored.has_value());
    if (result) {
      EXPECT_EQ(*result, path);
    }
    // For a failed case value_or falls back to the earlier content, so one line checks both
    // replacement and preservation.
    EXPECT_EQ(read_file(path), c.stored.value_or(previous));
    // Only the certificate itself is in the folder: a download that failed midway has left no
    // temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(CertificateTest, DownloadReportsFailedConnectionsAndUnwritableFiles) {
  // The server lives just long enough to be given a port. Once the block ends the port is closed,
  // and a connection to it is refused.
  int closed_port = 0;
  {
    HttpTestServer gone;
    closed_port = gone.port();
  }
  CertificateManager manager(services_);
  ::testing::internal::CaptureStdout();
  // A failure on the network side is a nullopt, in contrast to the folder failures below, which
  // throw.
  EXPECT_EQ(manager.download("127.0.0.1", closed_port), std::nullopt);
  std::vector<std::string> lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[Cert] Downloading: http://127.0.0.1:" + std::to_string(closed_port) + "/ca.crt");
  EXPECT_THAT(lines[1], StartsWith("[Cert] ❌ Error: "));

  // The file's name is taken by a directory: the answer is good, the write is not.
  HttpTestServer server;
  server.route("/ca.crt", HttpTestServer::respond(200, std::string(kPem)));
  // That is the till's fault, not the server's: it is thrown for the caller to say so.
  fs::create_directories(cert_dir_ / "ca_127_0_0_1.crt" / "inside");
  ::testing::internal::CaptureStdout();
  // The error line is printed in addition to the exception, so the output alone also tells what
  // happened.
  EXPECT_THROW(manager.download("127.0.0.1", server.port()), CertificateFolderError);
  lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("[Cert] ❌ Error: "));
  EXPECT_TRUE(fs::is_directory(cert_dir_ / "ca_127_0_0_1.crt" / "inside"));
  // The one entry is the directory itself: the temporary file was removed after it could not take
  // that name.
  EXPECT_EQ(std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()), 1);

  // An unsafe directory is refused with its reason on the error line.
  fs::remove_all(cert_dir_ / "ca_127_0_0_1.crt");
  fs::permissions(cert_dir_, fs::perms::others_write, fs::perm_options::add);
  ::testing::internal::CaptureStdout();
  // The server still gives a good answer, so the folder's permissions are the sole reason for the
  // failure.
  EXPECT_THROW(manager.download("127.0.0.1", server.port()), CertificateFolderError);
  lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("writable by other users"));
  EXPECT_TRUE(fs::is_empty(cert_dir_));
}

TEST_F(CertificateTest, ConcurrentSavesNeverShowAMixedFile) {
  // 30000 bytes become 40000 Base64 characters on 625 lines, far longer than the other text, so a
  // half-written file or a mix of the two would match neither.
  const std::string der = der_body(30000);
  const std::string der_pem = CertificateManager::_to_pem(der);
  const std::string pem = "comment line\n" + std::string(kPem);
  const fs::path path = cert_dir_ / "ca_10_1_2_3.crt";
  CertificateManager first(services_);
  // The file exists before the reader starts, so each read has a complete version to find.
  first._save("10.1.2.3", pem);

  std::atomic<int> writers_left{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CertificateManager manager(services_);
      // Each writer alternates between the two bodies, and odd threads begin with the other one:
      // at i = 0, thread 0 saves the PEM and thread 1 the DER. Different contents therefore
      // compete for the same name.
      for (int i = 0; i < 25; ++i) manager._save("10.1.2.3", (i + t) % 2 ? der : pem);
      --writers_left;
    });
  }
  int reads = 0;
  int mixed = 0;
  // Reads for as long as a writer is at work; the counter falls once per thread after its last
  // save.
  while (writers_left > 0) {
    const std::string content = read_file(path);
    ++reads;
    // Counted instead of checked on the spot, so that a failure gives one message with the number
    // of reads and the threads are still joined.
    if (content != pem && content != der_pem) ++mixed;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_EQ(std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------------------------
// The worker

// Records the worker's calls from the certificate thread; the test waits on it.
class Recorder {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock. A reference would let the test read the vector while the
    // certificate thread adds to it.
    return events_;
  }

 private:
  // mutable, because events() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// True once pred holds, false when the deadline passed first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns true at once, and
  // the last look comes after the last sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(CertificateTest, WorkerOutcomes) {
  HttpTestServer server;
  // A real certificate, because the worker parses what it downloaded and checks its key; the
  // marker text alone would be refused.
  server.route("/ca.crt", HttpTestServer::respond(200, test::make_certificate("Shop CA").der));
  HttpTestServer not_found;
  not_found.route("/ca.crt", HttpTestServer::respond(404, std::string(kPem)));
  const std::string path = (cert_dir_ / "ca_127_0_0_1.crt").string();

  auto concat = [](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<std::string> p10_30 = {"progress 10 Connecting...",
                                           "progress 30 Downloading..."};
  // Each list extends the one before it, so an expectation names the last report reached and then
  // what ended the run.
  const std::vector<std::string> p10_55 = concat(p10_30, {"progress 55 Verifying..."});
  const std::vector<std::string> p10_75 = concat(p10_55, {"progress 75 Installing..."});
  const std::vector<std::string> p10_100 = concat(p10_75, {"progress 100 Complete"});

  struct Case {
    std::string label;
    bool answer_404 = false;
    bool update_tool = true;        // update-ca-certificates is on PATH
    bool delete_at_check = false;   // the stored file is removed before the check
    bool user_dir_blocked = false;  // a file stands where ~/.local/share/ca-certificates goes
    bool folder_gone = false;       // the certificate folder is a file by the time of the save
    // -1 matches none of the reported percentages, so by default no report fails.
    int progress_throws_at = -1;    // the report whose progress call fails
    bool complete_throws = false;
    int error_failures = 0;  // how many calls of on_error fail
    std::vector<std::string> expected;
    bool thread_failure_logged = false;
  };
  // "Download failed" is reported inside the guarded part of the run: if that call throws, the
  // exception is passed to on_error as a second call. A call made for an exception has no such
  // second chance, and when it throws, the thread logs it and ends. Hence the 404 case needs two
  // failures to reach the log and the raised failure needs one.
  const std::vector<Case> cases = {
      {.label = "success", .expected = concat(p10_100, {"complete " + path})},
      {.label = "404", .answer_404 = true, .expected = concat(p10_30, {"error Download failed"})},
      {.label = "file deleted before the check",
       .delete_at_check = true,
       .expected = concat(p10_55, {"error Invalid certificate"})},
      {.label = "no update-ca-certificates: installed all the same",
       .update_tool = false,
       .expected = concat(p10_100, {"complete " + path})},
      // A home that cannot be written costs one line: the window trusts the stored CA file.
      {.label = "the user's copy cannot be made: installed all the same",
       .user_dir_blocked = true,
       .expected = concat(p10_100, {"complete " + path})},
      // A certificate folder that cannot be written is the till's fault, not the server's.
      {.label = "the certificate folder cannot be written",
       .folder_gone = true,
       .expected = concat(p10_30, {"error <folder message>"})},
      {.label = "first report fails",
       .progress_throws_at = 10,
       .expected = {"progress 10 Connecting...", "error report 10 failed"}},
      {.label = "report 75 fails",
       .progress_throws_at = 75,
       .expected = concat(p10_75, {"error report 75 failed"})},
      {.label = "complete fails",
       .complete_throws = true,
       .expected = concat(p10_100, {"complete " + path, "error complete failed"})},
      {.label = "error callable fails once",
       .answer_404 = true,
       .error_failures = 1,
       .expected = concat(p10_30, {"error Download failed", "error error call 1 failed"})},
      {.label = "error callable fails twice",
       .answer_404 = true,
       .error_failures = 2,
       .expected = concat(p10_30, {"error Download failed", "error error call 1 failed"}),
       .thread_failure_logged = true},
      {.label = "error callable fails for a raised failure",
       .complete_throws = true,
       .error_failures = 1,
       .expected = concat(p10_100, {"complete " + path, "error complete failed"}),
       .thread_failure_logged = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    if (c.update_tool) add_tool("update-ca-certificates");
    // Removes the previous case's results. The remembered key is kept, which does no harm because
    // the same certificate is served throughout.
    fs::remove(path);
    fs::remove_all(home_ / ".local");
    if (c.user_dir_blocked) write_file(home_ / ".local", "");

    auto recorder = std::make_shared<Recorder>();
    auto error_calls = std::make_shared<std::atomic<int>>(0);
    // Held by the callables only: it expires when the certificate thread has let them go.
    auto token = std::make_shared<int>(0);
    // A weak pointer watches the token without keeping it alive.
    const std::weak_ptr<int> thread_alive = token;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
      CertificateWorker worker("127.0.0.1", c.answer_404 ? not_found.port() : server.port(),
                               services_);
      // The callables capture the case and the shared objects by value, because they run on a
      // thread that outlives the worker object.
      worker.start(
          [recorder, c, token](const CertProgress& progress) {
            recorder->add("progress " + std::to_string(progress.percent) + " " + progress.message);
            // Report 30 comes before the download, so replacing the folder by a file here makes
            // the save fail after the constructor has found the folder in order.
            if (progress.percent == 30 && c.folder_gone) {
              fs::remove_all(config::CERT_PATH);
              std::ofstream(config::CERT_PATH) << "";
            }
            // Report 55 falls between the save and the check, which is the moment to make the
            // stored file disappear.
            if (progress.percent == 55 && c.delete_at_check) {
              fs::remove(config::CERT_PATH / "ca_127_0_0_1.crt");
            }
            // The event is recorded before the throw, so a report that fails still appears in the
            // expected list.
            if (progress.percent == c.progress_throws_at) {
              throw std::runtime_error("report " + std::to_string(progress.percent) + " failed");
            }
          },
          [recorder, c, token](const std::string& stored) {
            recorder->add("complete " + stored);
            if (c.complete_throws) throw std::runtime_error("complete failed");
          },
          [recorder, c, token, error_calls](const std::string& message) {
            recorder->add("error " + message);
            const int call = ++*error_calls;
            if (call <= c.error_failures) {
              throw std::runtime_error("error call " + std::to_string(call) + " failed");
            }
          });
    }  // the worker object is gone; its thread runs on with its own copies
    // Drops the test's own reference; from here on only the callables keep the token alive.
    token.reset();
    const bool ended = eventually([&] { return thread_alive.expired(); });
    ::testing::internal::GetCapturedStdout();
    // Both captures are ended before the ASSERT, which may leave the function; a capture left open
    // would spoil the next test that starts one.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the certificate thread did not end";

    std::vector<std::string> events = recorder->events();
    // Puts the folder back for the next case. The message contains a system reason that varies, so
    // its beginning is matched here and the event is then swapped for the placeholder, which lets
    // the full list be compared below.
    if (c.folder_gone) {
      fs::remove(config::CERT_PATH);
      fs::create_directory(config::CERT_PATH);
      ASSERT_EQ(events.size(), c.expected.size());
      EXPECT_THAT(events.back(), StartsWith("error Cannot write the certificate folder " +
                                            config::CERT_PATH.string() + " ("));
      events.back() = c.expected.back();
    }
    if (c.expected.back() == "error <installer message>") {
      ASSERT_EQ(events.size(), c.expected.size());
      EXPECT_THAT(events.back(), StartsWith("error "));
      EXPECT_NE(events.back(), "error Installed");
      EXPECT_GT(events.back().size(), std::string("error ").size());
      events.back() = c.expected.back();
    }
    EXPECT_EQ(events, c.expected);
    if (c.thread_failure_logged) {
      EXPECT_THAT(err, HasSubstr("[Cert] Certificate thread ended: error call "));
    } else {
      // A failure that on_error has received must not be logged a second time by the thread.
      EXPECT_THAT(err, IsEmpty());
    }
  }
}

// One worker run to its end: its calls in order, and what it printed.
struct WorkerRun {
  std::vector<std::string> events;
  std::string out;
};
WorkerRun run_worker(const std::string& ip, int port, const std::optional<CaTrust>& trust,
                     const CertificateServices& services) {
  auto recorder = std::make_shared<Recorder>();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> thread_alive = token;
  ::testing::internal::CaptureStdout();
  {
    CertificateWorker worker(ip, port, services);
    // Set before start, so the thread works with the given trust from the beginning. Without one
    // the worker keeps its own, which the steps below show to be first use with the store under
    // data_.
    if (trust) worker.manager.trust = *trust;
    worker.start(
        [recorder, token](const CertProgress& progress) {
          recorder->add("progress " + std::to_string(progress.percent) + " " + progress.message);
        },
        [recorder, token](const std::string& stored) { recorder->add("complete " + stored); },
        [recorder, token](const std::string& message) { recorder->add("error " + message); });
  }
  token.reset();
  const bool ended = eventually([&] { return thread_alive.expired(); });
  // Members in braces are initialised from left to right, and the thread has ended by now, so the
  // events and the output are complete.
  WorkerRun run{recorder->events(), ::testing::internal::GetCapturedStdout()};
  // EXPECT and not ASSERT: the function returns a value, and a fatal assertion may be used only in
  // a function that returns void.
  EXPECT_TRUE(ended) << "the certificate thread did not end";
  return run;
}

TEST_F(CertificateTest, WorkerInstallsOnlyTrustedCaKeys) {
  const test::TestCertificate shop = test::make_certificate("Shop CA");
  const test::TestCertificate rogue = test::make_certificate("Rogue CA");
  const test::TestCertificate leaf = test::make_certificate("till-1.shop.lan", "CA:FALSE");
  // Three addresses on loopback: the shop's server moving, and a rogue responder.
  std::map<std::string, std::unique_ptr<HttpTestServer>> servers;
  for (const std::string ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    servers[ip] = std::make_unique<HttpTestServer>(ip);
  }
  const fs::path store = data_ / "trovela" / "trusted_ca_keys";
  const fs::path installed_dir = home_ / ".local" / "share" / "ca-certificates";
  // Takes the address by value, since the dots are replaced in place.
  const auto stored_path = [&](std::string ip) {
    std::replace(ip.begin(), ip.end(), '.', '_');
    return cert_dir_ / ("ca_" + ip + ".crt");
  };
  const std::string changed =
      "The server's identity has changed. If this is expected, run trovela --forget-server (it "
      "removes " +
      store.string() + ") and retry.";
  const CaTrust pinned_to_shop = CaTrust::pinned({shop.pin});

  enum class End { complete, refused, install_failed };
  // One run of the worker: what is served at which address, how the run must end, and what the key
  // store must hold afterwards.
  struct Step {
    std::string label;
    std::string ip;
    std::string body;
    End end;
    std::string error;                                    // refused: the message
    std::optional<std::vector<std::string>> store_after;  // nothing: no store file
    std::optional<CaTrust> trust = std::nullopt;          // nothing: the build's (first use)
    bool copy_fails = false;                              // the user's copy cannot be made
    bool remove_store = false;
  };
  // The steps depend on their order, because the key store and the installed copies carry over.
  // Pinned steps leave no store file, and the first step creates the install folder that the third
  // moves aside. After the first use the key decides, not the address or the encoding: the same CA
  // as DER elsewhere passes, while another CA is refused, even as a second certificate behind the
  // known one. A leaf or garbage is "Invalid certificate", not a changed identity.
  const std::vector<Step> steps = {
      {"pinned: the listed key", "127.0.0.1", shop.pem, End::complete, "", std::nullopt,
       pinned_to_shop},
      {"pinned: another key", "127.0.0.2", rogue.pem, End::refused,
       "The server's identity is not one this launcher was built to trust. Ask your administrator "
       "for a launcher made for this server.",
       std::nullopt, pinned_to_shop},
      {"first use, the user's copy cannot be made: installed and remembered all the same",
       "127.0.0.1", shop.pem, End::complete, "", std::vector<std::string>{shop.pin}, std::nullopt,
       true},
      {"first use, installed and remembered", "127.0.0.1", shop.pem, End::complete, "",
       std::vector<std::string>{shop.pin}},
      {"the same CA again at another address, as DER", "127.0.0.2", shop.der, End::complete, "",
       std::vector<std::string>{shop.pin}},
      {"another CA at a third address", "127.0.0.3", rogue.pem, End::refused, changed,
       std::vector<std::string>{shop.pin}},
      {"the remembered CA with another behind it", "127.0.0.3", shop.pem + rogue.pem, End::refused,
       changed, std::vector<std::string>{shop.pin}},
      {"another CA at the remembered CA's address", "127.0.0.1", rogue.pem, End::refused, changed,
       std::vector<std::string>{shop.pin}},
      {"a leaf certificate", "127.0.0.2", leaf.pem, End::refused, "Invalid certificate",
       std::vector<std::string>{shop.pin}},
      {"the marker and garbage", "127.0.0.2", std::string(kPem), End::refused,
       "Invalid certificate", std::vector<std::string>{shop.pin}},
      {"the store removed: the next CA is the first again", "127.0.0.3", rogue.pem, End::complete,
       "", std::vector<std::string>{rogue.pin}, std::nullopt, false, true},
  };

  const auto concat = [](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<std::string> p10_55 = {
      "progress 10 Connecting...", "progress 30 Downloading...", "progress 55 Verifying..."};
  const std::vector<std::string> p10_75 = concat(p10_55, {"progress 75 Installing..."});
  const std::vector<std::string> p10_100 = concat(p10_75, {"progress 100 Complete"});
  const auto install_calls = [&] {
    // The tool's list of starts is never cleared in this test, so the steps compare the count
    // before and after their own run. Before the first start there is no file, which counts as 0.
    const fs::path calls = tools_ / "update-ca-certificates.calls";
    return fs::exists(calls) ? split_lines(read_file(calls)).size() : 0u;
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    add_tool("update-ca-certificates");
    const fs::path aside = installed_dir.string() + ".aside";
    if (step.copy_fails) {
      // The folder is moved aside, not deleted, so the copies installed so far are there again for
      // later steps; a file in its place makes the copy fail.
      fs::rename(installed_dir, aside);
      write_file(installed_dir, "");
    }
    if (step.remove_store) fs::remove(store);
    servers.at(step.ip)->route("/ca.crt", HttpTestServer::respond(200, step.body));
    const fs::path path = stored_path(step.ip);
    const fs::path installed = installed_dir / path.filename();
    // Kept so that a refused step can prove that an earlier installed copy at this address is
    // unchanged; an empty string stands for no copy.
    const std::string installed_before = fs::exists(installed) ? read_file(installed) : "";
    const std::size_t calls_before = install_calls();

    const WorkerRun run = run_worker(step.ip, servers.at(step.ip)->port(), step.trust, services_);
    // Undone right after the run, before the checks, so the folder is back even when one of them
    // fails.
    if (step.copy_fails) {
      fs::remove(installed_dir);
      fs::rename(aside, installed_dir);
    }

    switch (step.end) {
      case End::complete:
        EXPECT_EQ(run.events, concat(p10_100, {"complete " + path.string()}));
        EXPECT_EQ(install_calls(), calls_before + 1);
        if (step.copy_fails) {
          EXPECT_THAT(run.out, HasSubstr("[Cert] User certificate folder not updated (the "
                                         "launcher's window trusts the server on its own): "));
        } else {
          EXPECT_EQ(read_file(installed), read_file(path));
        }
        break;
      case End::install_failed:
        ASSERT_EQ(run.events.size(), p10_75.size() + 1);
        EXPECT_THAT(run.events.back(), StartsWith("error "));
        break;
      case End::refused:
        // Refused before report 75: nothing installed, and the refused file is not kept where
        // the window looks for the server's CA.
        EXPECT_EQ(run.events, concat(p10_55, {"error " + step.error}));
        EXPECT_EQ(install_calls(), calls_before);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(fs::exists(installed) ? read_file(installed) : "", installed_before);
        EXPECT_THAT(run.out, HasSubstr("[Cert] ❌ Error: "));
        break;
    }
    // The store holds one key per line, each ended by a line feed. Comparing the whole file shows
    // that a refused key was not added and a repeated one not written twice.
    if (step.store_after) {
      std::string expected;
      for (const std::string& pin : *step.store_after) expected += pin + "\n";
      EXPECT_EQ(read_file(store), expected);
    } else {
      EXPECT_FALSE(fs::exists(store));
    }
  }
}

// The CA is installed but its key cannot be written down: the road goes on, one line says so,
// and the next start is a first use again.
TEST_F(CertificateTest, WorkerGoesOnWhenTheKeyCannotBeRemembered) {
  HttpTestServer server;
  const test::TestCertificate shop = test::make_certificate("Shop CA");
  server.route("/ca.crt", HttpTestServer::respond(200, shop.pem));
  add_tool("update-ca-certificates");
  // The store's directory lies behind a dangling link: nothing is remembered yet, so the check
  // accepts a first use, and the directory cannot be created (even by root).
  fs::create_symlink(root_ / "nowhere" / "data", root_ / "dangling");
  const fs::path store = root_ / "dangling" / "trovela" / "trusted_ca_keys";
  const WorkerRun run =
      run_worker("127.0.0.1", server.port(), CaTrust::first_use(store), services_);

  const std::string path = (cert_dir_ / "ca_127_0_0_1.crt").string();
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"progress 10 Connecting...", "progress 30 Downloading...",
                                      "progress 55 Verifying...", "progress 75 Installing...",
                                      "progress 100 Complete", "complete " + path}));
  const std::vector<std::string> lines = split_lines(run.out);
  // The line has a system reason in the middle that is not fixed, so the known beginning and the
  // known end are matched around it.
  const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("[Cert] ❌ Cannot remember the server's identity in " + store.string() +
                            ": ") &&
           line.ends_with(
               ". The CA is installed; the next start takes the server's CA as on "
               "first use.");
  });
  // Once and not more: the worker neither stays silent about the lost key nor repeats itself.
  EXPECT_EQ(said, 1) << run.out;
  // The user's copy was made even though the key could not be stored, which is what the printed
  // line claims.
  EXPECT_EQ(read_file(home_ / ".local/share/ca-certificates/ca_127_0_0_1.crt"), shop.pem);
  // The attempt to write the store must not have created the directories behind the link.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
}  // namespace trovela
