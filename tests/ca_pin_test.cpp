/*
 * Checks how pins are read out of certificate text and pin lists, and how a trust check uses them:
 * against a fixed list, or against a store file that the first use fills. The trust tests pass PEM
 * text to the check and hand an accepted verdict on to the step that writes the store, since the
 * check itself leaves the disk alone. Within a test the store carries state from one step to the
 * next, so the order of the steps matters; the fixture gives every test its own root. Log lines
 * are asserted too, which is why standard output is captured around the calls.
 */
#include "ca_pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "certificate.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_files.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::make_certificate;
using test::read_file;
using test::TestCertificate;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A verdict as the assertions read it: the refusal's text (empty when accepted) and the pins to
// remember (empty when refused).
std::string error_of(const TrustCheck& check) { return check ? std::string() : check.error(); }
// An accepted check gives an empty list too when its key is already remembered or pinned, so an
// empty result does not by itself mean a refusal; the tests assert the verdict separately.
std::vector<std::string> to_remember(const TrustCheck& check) {
  return check ? check->to_remember : std::vector<std::string>{};
}
// Turns success into "", so that comparing with "" both demands success and prints the failure's
// text when there is one.
std::string error_of(const Result<void>& result) { return result ? std::string() : result.error(); }

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Made once: key generation is the slow part, and the tests only need distinct keys.
const TestCertificate& ca_a() {
  // A function-local static is built at the first call and then shared, so later calls return the
  // same key and the same pin.
  static const TestCertificate cert = make_certificate("Shop CA A");
  return cert;
}
const TestCertificate& ca_b() {
  static const TestCertificate cert = make_certificate("Shop CA B");
  return cert;
}

// Has both PEM markers, yet the tests expect it to be refused: finding the markers is not enough,
// the block must also be readable as a certificate.
constexpr std::string_view kMarkerOnly =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFa\n"
    "-----END CERTIFICATE-----\n";

// A text is read as a whole: one unreadable block refuses it even when a good certificate stands
// before it. The pins are expected in the order of their blocks.
TEST(CaKeys, EveryCertificateBlockIsReadAndPinned) {
  // The second argument sets basicConstraints; an empty one leaves the extension out. Both
  // certificates still yield a pin and differ from a CA just in is_ca being false.
  const TestCertificate leaf = make_certificate("till-3.shop.lan", "CA:FALSE");
  const TestCertificate bare = make_certificate("no extensions", "");
  // The length is given because the literal begins with a NUL, where the plain constructor would
  // stop. Two control bytes and the eight letters of "trailing" make 10.
  const std::string der_with_tail = ca_a().der + std::string("\x00\x01trailing", 10);
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> pins;  // empty: refused
    // Runs parallel to pins: entry i says whether the certificate behind pin i is a CA.
    std::vector<bool> is_ca;
  };
  const std::vector<Case> cases = {
      {"one CA", ca_a().pem, {ca_a().pin}, {true}},
      {"DER turned into PEM", CertificateManager::_to_pem(ca_a().der), {ca_a().pin}, {true}},
      {"DER with bytes after it", CertificateManager::_to_pem(der_with_tail), {ca_a().pin}, {true}},
      {"text around and between, CRLF line ends",
       "issued by the shop\r\n" + ca_a().pem + "---\r\n" + ca_b().pem + "tail",
       {ca_a().pin, ca_b().pin},
       {true, true}},
      {"a leaf certificate", leaf.pem, {leaf.pin}, {false}},
      {"no basicConstraints", bare.pem, {bare.pin}, {false}},
      {"marker and garbage", std::string(kMarkerOnly), {}, {}},
      {"a good certificate, then garbage", ca_a().pem + std::string(kMarkerOnly), {}, {}},
      {"marker without an end", "-----BEGIN CERTIFICATE-----\nMIIB\n", {}, {}},
      {"no certificate", "<html>login</html>", {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CaKeys found = read_ca_keys(c.text);
    std::vector<std::string> pins;
    std::vector<bool> is_ca;
    if (found) {
      // Success promises at least one key, so a text without certificates has to come back as an
      // error and not as an empty list.
      EXPECT_THAT(*found, Not(IsEmpty()));
      for (const CaKey& key : *found) {
        pins.push_back(key.pin);
        is_ca.push_back(key.is_ca);
      }
    } else {
      EXPECT_THAT(found.error(), Not(IsEmpty()));
    }
    EXPECT_EQ(pins, c.pins);
    EXPECT_EQ(is_ca, c.is_ca);
    // The error text is asked for just when there is one; a successful result streams an empty
    // string instead.
    EXPECT_EQ(found.ok(), !c.pins.empty()) << (found ? "" : found.error());
  }
  EXPECT_THAT(read_ca_keys(ca_a().pem)->at(0).subject, HasSubstr("CN=Shop CA A"));
}

// normalize_pin judges a single entry; parse_pins splits a text at the separator, collects the
// valid entries in normal form and reports the others by position.
TEST(CaKeys, PinsAreNormalisedAndBadEntriesNamed) {
  const std::string pin = ca_a().pin;
  // Space, tab and carriage return around a pin are dropped and capitals become small letters, so
  // a pin copied from elsewhere compares equal as a plain string.
  EXPECT_EQ(normalize_pin(" \t" + upper(pin) + "\r"), pin);
  // One character short, one too many, a letter that is no hex digit, nothing at all, and a blank
  // in place of the 33rd character. The last one keeps the right length, so the check of the
  // characters has to catch it.
  for (const std::string& bad : {pin.substr(1), pin + "0", "g" + pin.substr(1), std::string(),
                                 pin.substr(0, 32) + " " + pin.substr(33)}) {
    SCOPED_TRACE("\"" + bad + "\"");
    EXPECT_EQ(normalize_pin(bad), std::nullopt);
  }

  struct Case {
    std::string label;
    std::string text;
    char separator;
    std::vector<std::string> pins;
    // Positions count from 1: in "pin,nope,other" the bad entry is number 2.
    std::vector<std::size_t> malformed;
  };
  const std::string other = ca_b().pin;
  const std::vector<Case> cases = {
      {"build list with blanks", " " + upper(pin) + " , " + other + ",", ',', {pin, other}, {}},
      {"build list with a bad entry", pin + ",nope," + other, ',', {pin, other}, {2}},
      {"empty build list", "", ',', {}, {}},
      {"lines, CRLF, blank lines, a repeat",
       pin + "\r\n\r\n" + other + "\n" + pin + "\n",
       '\n',
       {pin, other},
       {}},
      {"lines with garbage",
       "garbage\n" + pin + "\n\x01\xff\n" + pin.substr(3) + "\n",
       '\n',
       {pin},
       {1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PinList list = parse_pins(c.text, c.separator);
    EXPECT_EQ(list.pins, c.pins);
    EXPECT_EQ(list.malformed, c.malformed);
  }
}

// Each test gets its own data directory, as XDG_DATA_HOME, under a temporary root.
class CaTrustTest : public ::testing::Test {
 protected:
  // Sets the variable before a test asks for the default path. The data directory is not created
  // here, because some tests assert that nothing has made it.
  void SetUp() override {
    env_.set("XDG_DATA_HOME", root_ / "data");
    store_ = root_ / "data" / "trovela" / "trusted_ca_keys";
  }
  // Keeps the next test in this process from inheriting a path into this test's root.
  void TearDown() override { env_.restore(); }

  // The check's verdict and the lines it logged.
  static std::pair<TrustCheck, std::string> checked(const CaTrust& trust, std::string_view pem) {
    ::testing::internal::CaptureStdout();
    // The capture encloses this one call, so the returned text holds its lines and no others.
    // GoogleTest allows one capture of standard output at a time: a caller must have ended its own
    // first.
    TrustCheck check = trust.check(pem);
    return {std::move(check), ::testing::internal::GetCapturedStdout()};
  }

  // Compared in full by the first-use test; the store's path is part of the text, so it has to be
  // built at run time.
  std::string changed_message() const {
    return "The server's identity has changed. If this is expected, run trovela --forget-server "
           "(it removes " +
           store_.string() + ") and retry.";
  }

  // Must be declared before root_, whose initialiser reads its path: members are initialised in
  // the order of declaration.
  test::TempDir temp_{"trovela_ca_pin_test."};
  const fs::path root_ = temp_.path();
  fs::path store_;
  test::ScopedEnv env_;
};

// Runs the whole life of a store: a check without a file, the write, then checks against what was
// written.
TEST_F(CaTrustTest, FirstUseRemembersThenAcceptsOnlyThatKey) {
  EXPECT_EQ(CaTrust::default_store_file(), store_);
  // A build may carry pins of its own; then from_build() is pinned and these two expectations do
  // not apply.
  if (std::string_view(build::kCaPins).empty()) {
    EXPECT_FALSE(CaTrust::from_build().is_pinned());
    EXPECT_EQ(CaTrust::from_build().store_file(), store_);
  }
  const CaTrust trust = CaTrust::first_use(store_);

  // Nothing is written by the check itself: only an installed CA is remembered.
  const auto [first, first_log] = checked(trust, ca_a().pem);
  // Stops the test on a refusal, because the verdict is dereferenced in the next lines.
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_THAT(first->to_remember, ElementsAre(ca_a().pin));
  // Not even the directory may appear before remember() is called.
  EXPECT_FALSE(fs::exists(store_.parent_path()));
  EXPECT_TRUE(checked(trust, ca_b().pem).first.ok()) << "still the first use";

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(error_of(trust.remember(*first)), "");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[Cert] ✅ Remembered CA key " + ca_a().pin));
  // The format is one pin per line, each ended by a line feed; parse_pins reads it back with '\n'
  // as separator.
  EXPECT_EQ(read_file(store_), ca_a().pin + "\n");
  // The modes are compared exactly: 0600 for the file and 0700 for its directory.
  EXPECT_EQ(fs::status(store_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(store_.parent_path()).permissions(), fs::perms::owner_all);

  struct Case {
    std::string label;
    std::string pem;
    bool accepted;
    std::string error;
  };
  // The same DER wrapped again gives the same pin and is accepted. In a bundle one unknown key is
  // enough for a refusal, whether it stands before or behind the remembered one. A leaf fails
  // earlier, as an invalid certificate, and not as a changed identity.
  const std::vector<Case> cases = {
      {"the same CA", ca_a().pem, true, ""},
      {"the same CA, DER form", CertificateManager::_to_pem(ca_a().der), true, ""},
      {"another CA", ca_b().pem, false, changed_message()},
      {"the remembered CA with another behind it", ca_a().pem + ca_b().pem, false,
       changed_message()},
      {"another CA before the remembered one", ca_b().pem + ca_a().pem, false, changed_message()},
      {"a leaf certificate", make_certificate("leaf", "CA:FALSE").pem, false,
       "Invalid certificate"},
      {"marker only", std::string(kMarkerOnly), false, "Invalid certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [check, log] = checked(trust, c.pem);
    EXPECT_EQ(check.ok(), c.accepted);
    EXPECT_EQ(error_of(check), c.error);
    // A key that is already stored is not offered for remembering again.
    EXPECT_THAT(to_remember(check), IsEmpty());
    if (!c.accepted) {
      EXPECT_THAT(log, HasSubstr("[Cert] ❌ Error: "));
    }
  }
  // Neither the accepted nor the refused checks may have altered the file.
  EXPECT_EQ(read_file(store_), ca_a().pin + "\n");
}

TEST_F(CaTrustTest, PinnedListAcceptsOnlyListedKeysAndWritesNothing) {
  // The invalid entry is dropped and the valid one normalised, so pins() shows a single entry in
  // small letters.
  const CaTrust trust = CaTrust::pinned({"not a pin", upper(ca_a().pin)});
  EXPECT_TRUE(trust.is_pinned());
  EXPECT_THAT(trust.pins(), ElementsAre(ca_a().pin));

  const auto [listed, listed_log] = checked(trust, ca_a().pem);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_THAT(listed->to_remember, IsEmpty());
  // With nothing to remember the call succeeds and creates nothing; the last expectation of this
  // test confirms that for the disk.
  EXPECT_EQ(error_of(trust.remember(*listed)), "");

  // The second text begins with the listed CA and is refused all the same. The log has to name the
  // unlisted key's pin, so that a reader can tell which key was met.
  for (const std::string& pem : {ca_b().pem, ca_a().pem + ca_b().pem}) {
    const auto [check, log] = checked(trust, pem);
    EXPECT_FALSE(check.ok());
    EXPECT_THAT(error_of(check), HasSubstr("not one this launcher was built to trust"));
    EXPECT_EQ(error_of(check).find('\n'), std::string::npos);
    EXPECT_THAT(log, HasSubstr(ca_b().pin));
  }
  EXPECT_EQ(error_of(checked(trust, make_certificate("leaf", "CA:FALSE").pem).first),
            "Invalid certificate");

  // A list without a single valid pin accepts nothing; it never falls back to first use.
  EXPECT_FALSE(checked(CaTrust::pinned({"zz"}), ca_a().pem).first.ok());
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(CaTrustTest, DamagedOrUnusableStoreNeverCrashesAndNeverOpensTrust) {
  const CaTrust trust = CaTrust::first_use(store_);
  struct Case {
    std::string label;
    std::function<void()> make;
    // The expected verdict for ca_a; ca_b has to be refused in every one of these states.
    bool accepts_a;
    std::string error_part;  // of the refusal
    // An empty string matches whatever was logged, as HasSubstr("") is true for any text.
    std::string log_part;
  };
  const fs::path dir = store_.parent_path();
  const std::vector<Case> cases = {
      {"malformed lines around the pin",
       [&] { write_file(store_, "garbage\n" + ca_a().pin + "\r\n\x01\xfe\xff\n" + "abc"); }, true,
       "", "Ignored 3 malformed line(s) of " + store_.string() + " (line 1, 3, 4)"},
      {"nothing but garbage", [&] { write_file(store_, std::string("\0\x80zz\n", 5)); }, false,
       "The server's identity has changed", "Ignored 1 malformed line(s)"},
      {"empty file", [&] { write_file(store_, ""); }, false, "The server's identity has changed",
       ""},
      {"a directory in the file's place", [&] { fs::create_directory(store_); }, false,
       "Cannot read the remembered server identity in " + store_.string(), "not a regular file"},
      {"a FIFO in the file's place", [&] { ASSERT_EQ(::mkfifo(store_.c_str(), 0600), 0); }, false,
       "Cannot read the remembered server identity", "not a regular file"},
      {"a symbolic link in the file's place",
       [&] {
         // The target holds the right pin, so the refusal can come from nothing but the link.
         write_file(root_ / "elsewhere", ca_a().pin + "\n");
         fs::create_symlink(root_ / "elsewhere", store_);
       },
       false, "symbolic link", "symbolic link"},
      {"a directory others may write",
       [&] {
         // Here too the pin is right; the directory's mode alone leads to the refusal.
         write_file(store_, ca_a().pin + "\n");
         fs::permissions(dir, fs::perms::others_write, fs::perm_options::add);
       },
       false, "writable by other users", "writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    // create_directories obeys the umask. Setting the mode outright leaves c.make() as the sole
    // cause of a refusal.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    c.make();
    const auto [check, log] = checked(trust, ca_a().pem);
    EXPECT_EQ(check.ok(), c.accepts_a) << error_of(check);
    EXPECT_THAT(to_remember(check), IsEmpty());
    EXPECT_THAT(error_of(check), HasSubstr(c.error_part));
    EXPECT_EQ(error_of(check).find('\n'), std::string::npos);
    EXPECT_THAT(log, HasSubstr(c.log_part));
    EXPECT_FALSE(checked(trust, ca_b().pem).first.ok());
  }
}

TEST_F(CaTrustTest, RememberKeepsOtherKeysAndReportsFailures) {
  const CaTrust trust = CaTrust::first_use(store_);
  // Certificate threads that each accepted a first use at the same time: none is lost.
  std::vector<TestCertificate> cas;
  for (int i = 0; i < 4; ++i) cas.push_back(make_certificate("CA " + std::to_string(i)));
  std::vector<TrustCheck> checks;
  // The checks run before any key is stored, so all four count as first uses. Checking inside the
  // threads would let a late one meet a filled store and be refused.
  for (const auto& ca : cas) checks.push_back(trust.check(ca.pem));
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own element, and nothing reallocates under
  // them.
  std::vector<std::string> results(cas.size());
  for (std::size_t i = 0; i < cas.size(); ++i) {
    // The index is copied because the loop goes on changing it; the vectors are held by reference
    // and outlive the joins.
    threads.emplace_back([&, i] { results[i] = error_of(trust.remember(*checks[i])); });
  }
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(results, ::testing::Each(IsEmpty()));
  // A lost update would show as a missing pin, a torn write as a malformed line. The order is left
  // open, since the threads may finish in any.
  const PinList stored = parse_pins(read_file(store_), '\n');
  EXPECT_THAT(stored.malformed, IsEmpty());
  EXPECT_THAT(stored.pins,
              ::testing::UnorderedElementsAre(cas[0].pin, cas[1].pin, cas[2].pin, cas[3].pin));

  // The data directory's parent is a file: a clear one-line reason, no half-written store.
  write_file(root_ / "blocked", "");
  // A regular file as parent makes creating the directories fail for root as well, which a mode
  // bit would not do.
  const CaTrust blocked = CaTrust::first_use(root_ / "blocked" / "trovela" / "trusted_ca_keys");
  ::testing::internal::CaptureStdout();
  const std::string failure = error_of(blocked.remember(TrustedCa{{ca_a().pin}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a failure is the caller's to report";
  EXPECT_THAT(failure, HasSubstr("Cannot remember the server's identity in "));
  EXPECT_EQ(failure.find('\n'), std::string::npos);
  EXPECT_EQ(read_file(root_ / "blocked"), "");
}

TEST_F(CaTrustTest, ForgettingTheStoreMakesTheNextCaAFirstUseAgain) {
  const CaTrust trust = CaTrust::first_use(store_);
  struct Case {
    std::string label;
    std::function<void()> make;
    // The value of a successful call: whether something was there to remove. It is not looked at
    // when the case fails.
    bool removed;
    bool fails;
  };
  const fs::path elsewhere = root_ / "elsewhere";
  // A missing file or directory is a success that removed nothing; a directory in the file's place
  // is an error and stays.
  const std::vector<Case> cases = {
      {"the remembered keys", [&] { write_file(store_, ca_a().pin + "\n"); }, true, false},
      {"no file", [] {}, false, false},
      {"no directory either", [&] { fs::remove_all(store_.parent_path()); }, false, false},
      {"a symbolic link: the link goes, its target stays",
       [&] {
         write_file(elsewhere, ca_a().pin + "\n");
         fs::create_symlink(elsewhere, store_);
       },
       true, false},
      {"a directory in the file's place", [&] { fs::create_directory(store_); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    fs::remove_all(store_.parent_path(), ignored);
    fs::create_directories(store_.parent_path());
    fs::permissions(store_.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    c.make();
    const Result<bool> removed = forget_remembered_keys(store_);
    EXPECT_EQ(!removed.ok(), c.fails) << removed.error();
    if (removed) {
      EXPECT_EQ(*removed, c.removed);
    } else {
      EXPECT_THAT(removed.error(), Not(IsEmpty()));
    }
    // The directory is still there after a failure, so the checks for a fresh first use would not
    // hold.
    if (c.fails) continue;
    // symlink_status looks at the name itself; following a link would answer for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_)));
    // Any CA is a first use again.
    const auto [check, log] = checked(trust, ca_b().pem);
    // ca_b is used although some cases stored ca_a, so acceptance shows that the old key no longer
    // counts.
    EXPECT_TRUE(check.ok()) << error_of(check);
    EXPECT_THAT(to_remember(check), ElementsAre(ca_b().pin));
  }
  // Lies outside the store's directory, so the clean-up in the loop does not touch it and the
  // link's target can be read at the end.
  EXPECT_EQ(read_file(elsewhere), ca_a().pin + "\n");
}

}  // namespace
}  // namespace trovela
