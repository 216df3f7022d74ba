// The bounded log file: lines are appended as written, the file never passes its bound, the
// previous file is kept beside it under ".1" (one generation), and the log's own functions
// write there once it is set.
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/log.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

TEST(LogFile, StaysWithinItsBoundAndKeepsThePreviousFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "trovela.log";
  LogFile log(file, 100);
  const std::string line(30, 'a');  // 30 bytes: three fit, the fourth starts a new file
  for (int i = 0; i < 3; ++i) log.write(line);
  EXPECT_EQ(fs::file_size(file), 90u);
  EXPECT_FALSE(fs::exists(log.previous_path()));

  log.write(std::string(30, 'b'));
  EXPECT_EQ(test::read_file(log.previous_path()), std::string(90, 'a'));
  EXPECT_EQ(test::read_file(file), std::string(30, 'b'));

  // Only one generation: the next rotation replaces the previous file.
  for (int i = 0; i < 3; ++i) log.write(std::string(30, 'c'));
  EXPECT_EQ(test::read_file(log.previous_path()), std::string(30, 'b') + std::string(60, 'c'));
  EXPECT_EQ(test::read_file(file), std::string(30, 'c'));

  // A line longer than the bound still goes in, alone in its file.
  log.write(std::string(150, 'd'));
  EXPECT_EQ(test::read_file(file), std::string(150, 'd'));
  log.write("e");
  EXPECT_EQ(test::read_file(file), "e");
}

TEST(LogFile, AnExistingFileIsContinuedAndRotatedByItsSize) {
  test::TempDir dir;
  const fs::path file = dir.path() / "trovela.log";
  test::write_file(file, std::string(80, 'o'));  // left by the last run
  LogFile log(file, 100);
  log.write(std::string(10, 'n'));
  EXPECT_EQ(test::read_file(file), std::string(80, 'o') + std::string(10, 'n'));
  log.write(std::string(20, 'n'));
  EXPECT_EQ(test::read_file(log.previous_path()), std::string(80, 'o') + std::string(10, 'n'));
  EXPECT_EQ(test::read_file(file), std::string(20, 'n'));
}

TEST(LogFile, UnwritableFileLosesTheTextNotTheProgram) {
  test::TempDir dir;
  LogFile log(dir.path() / "missing" / "trovela.log", 100);
  log.write("nowhere\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace trovela
