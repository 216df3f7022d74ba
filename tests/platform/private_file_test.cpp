// The private-file store, on every platform: whole-file replacement and reading, what it
// refuses, the removal of one file, and the clean-up after writers that died half-way.
#include "platform/private_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dirs.h"
#include "platform/private_file_names.h"
#include "support/test_files.h"

#ifdef _WIN32
#include <process.h>
// Names the function without calling it; the uses add the parentheses.
#define TROVELA_TEST_PID _getpid
#else
#include <unistd.h>
#define TROVELA_TEST_PID ::getpid
#endif

namespace trovela {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Sorted because directory_iterator gives no fixed order, so results can be compared with a plain
// vector. Dot names are listed too, which is how leftover temporary files show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A private directory of its own under the system's temporary directory.
class PrivateFileTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and the first remove_all clears what an
  // earlier run with the same id left. Only dir_ is made by create_private_dir; root_ is an
  // ordinary folder where tests put missing or misplaced things beside it.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("trovela_private_file_" + std::to_string(TROVELA_TEST_PID()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::create_directories(root_);
    dir_ = root_ / "private";
    ASSERT_EQ(create_private_dir(dir_), "");
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_, dir_;
};

TEST_F(PrivateFileTest, StoresReplacesAndReadsWholeFiles) {
  // The length is given because the text starts with a zero byte. The \r\n inside would expose a
  // text-mode write or read.
  const std::string binary("\x00\x01\xff\r\n\x30\x82", 7);
  // Each content replaces the one before it. Going from 200000 bytes to 4 would show a file that
  // was overwritten but not cut.
  for (const std::string& content : {std::string("first\n"), binary, std::string(),
                                     std::string(200000, 'x'), std::string("last")}) {
    SCOPED_TRACE(std::to_string(content.size()) + " bytes");
    const Result<void> stored = store_private_file(dir_, "keys", content);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(read_file(dir_ / "keys"), content);
    const Result<std::optional<std::string>> read = read_private_file(dir_, "keys");
    ASSERT_TRUE(read.ok()) << read.error();
    // An empty file must read as an empty string and not as nothing, which the fallback text tells
    // apart.
    EXPECT_EQ(read->value_or("(nothing)"), content);
    // No temporary file is left beside it.
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"keys"});
  }
}

// Each row sets up one state, reads, then stores in the same place. A missing directory reads as
// nothing but cannot be stored into, and an oversized file cannot be read but may be replaced.
TEST_F(PrivateFileTest, MissingFilesAreNothingAndOddPlacesAreRefused) {
  struct Case {
    std::string label;
    std::function<void()> make;
    fs::path dir;
    bool read_is_nothing;    // false: reading fails
    std::string read_error;  // part of the failure's text
    bool store_fails;
  };
  const fs::path missing = root_ / "missing";
  const fs::path a_file = root_ / "a_file";
  const std::vector<Case> cases = {
      {"no file yet", [] {}, dir_, true, "", false},
      {"no directory", [] {}, missing, true, "", true},
      {"a directory in the file's place", [&] { fs::create_directory(dir_ / "keys"); }, dir_, false,
       "not a regular file", true},
      {"a file in the directory's place", [&] { write_file(a_file, "x"); }, a_file, false,
       "not a directory", true},
      {"a file too large to be ours",
       [&] { write_file(dir_ / "keys", std::string(kMaxPrivateFile + 1, 'x')); }, dir_, false,
       "too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    // Clears what the row before left under this name, be it a stored file or the directory made
    // in its place.
    fs::remove_all(dir_ / "keys", ignored);
    c.make();
    const Result<std::optional<std::string>> read = read_private_file(c.dir, "keys");
    // No row has a readable file, so a read that succeeds must give nothing.
    EXPECT_EQ(read.ok(), c.read_is_nothing);
    if (read) {
      EXPECT_EQ(*read, std::nullopt);
    } else {
      EXPECT_THAT(read.error(), HasSubstr(c.read_error));
      // The error has to fit on one line.
      EXPECT_EQ(read.error().find('\n'), std::string::npos);
    }
    const Result<void> stored = store_private_file(c.dir, "keys", "new");
    EXPECT_EQ(!stored.ok(), c.store_fails);
    if (!stored) {
      EXPECT_THAT(stored.error(), Not(IsEmpty()));
    }
    // Neither the read nor the store may create the directory it was pointed at.
    EXPECT_FALSE(fs::exists(missing));
    if (c.dir == dir_) {
      // Only the file itself (or what stood in its place) is in the directory.
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{"keys"});
    }
    fs::remove_all(a_file, ignored);
  }
}

// Tells three results apart: true for a file removed, false when there was none, and an error when
// something else holds the name.
TEST_F(PrivateFileTest, RemovingOneFile) {
  struct Case {
    std::string label;
    std::function<void()> make;
    bool fails;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a file", [&] { write_file(dir_ / "keys", "x"); }, false, true},
      {"nothing", [] {}, false, false},
      {"a directory in its place", [&] { fs::create_directory(dir_ / "keys"); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    fs::remove_all(dir_ / "keys", ignored);
    c.make();
    const Result<bool> removed = remove_private_file(dir_ / "keys");
    ASSERT_EQ(!removed.ok(), c.fails);
    if (removed) {
      EXPECT_EQ(*removed, c.removed);
      EXPECT_FALSE(fs::exists(dir_ / "keys"));
    } else {
      EXPECT_THAT(removed.error(), Not(IsEmpty()));
      // The directory is empty, so a plain fs::remove would have deleted it; it has to survive.
      EXPECT_TRUE(fs::is_directory(dir_ / "keys"));
    }
  }
}

TEST_F(PrivateFileTest, TemporaryNamesReadBackAndOnlyDeadWritersFilesGo) {
  // The names a save gives its temporary file read back as that file's name and writer.
  const std::string name = private_temp_name("ca_10_0_0_1.crt", 4321, 7);
  // A dot, the file's name, the writer's process id, a number and ".tmp". The name may hold dots
  // itself, so the fields have to be split off from the right.
  EXPECT_EQ(name, ".ca_10_0_0_1.crt.4321.7.tmp");
  const std::optional<PrivateTempName> parsed = parse_private_temp_name(name);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "ca_10_0_0_1.crt");
  EXPECT_EQ(parsed->pid, 4321u);
  // Among these are a name with too few fields, an empty file name, a wrong ending, a process id
  // that is not a number, one of eleven digits that exceeds 32 bits, and an empty last number.
  for (const std::string bad : {"ca.crt", ".ca.crt.1.tmp", "..1.2.tmp", ".x.1.2.tmpx", ".x.a.2.tmp",
                                ".x.12345678901.2.tmp", ".x.1..tmp", ".tmp", ""}) {
    SCOPED_TRACE("\"" + bad + "\"");
    EXPECT_EQ(parse_private_temp_name(bad), std::nullopt);
  }

  // A process id beyond any real one stands for a writer that has ended.
  const unsigned long long dead = 4294967290ull;
  const auto own = static_cast<unsigned long long>(TROVELA_TEST_PID());
  const std::string dead_ours = private_temp_name("keep_me", dead, 1);
  write_file(dir_ / dead_ours, "half");
  write_file(dir_ / private_temp_name("ours", dead, 2), "half");
  // This process is alive, so its file counts as still being written and must stay although the
  // name is accepted.
  write_file(dir_ / private_temp_name("ours", own, 3), "being written");
  write_file(dir_ / private_temp_name("other", dead, 4), "not ours");
  write_file(dir_ / "ours", "the file itself");
  // Its name qualifies in every respect, but it is a directory, and only files are removed.
  fs::create_directory(dir_ / private_temp_name("ours", dead, 5));
  // The predicate is given the name parsed out of the temporary one, "ours" and not
  // ".ours.<pid>.2.tmp".
  remove_stale_private_temps(
      dir_, [](std::string_view entry) { return entry == "ours" || entry == "keep_me"; });
  // Of six entries two are gone: the files of the dead writer for "ours" and "keep_me". The one
  // for "other" stays because the predicate turns it down, and "ours" itself is no temporary name.
  EXPECT_THAT(names_in(dir_), UnorderedElementsAre(private_temp_name("ours", own, 3),
                                                   private_temp_name("other", dead, 4), "ours",
                                                   private_temp_name("ours", dead, 5)));

  // A directory that does not exist is no failure.
  remove_stale_private_temps(root_ / "missing", [](std::string_view) { return true; });
}

}  // namespace
}  // namespace trovela
