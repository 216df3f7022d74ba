// A fresh private directory for one test (or one fixture), removed with everything in it when
// the object goes, unless kept for a look after a failure. Standard C++ alone, so that the
// Windows build's tests can use it too.
#pragma once
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace trovela::test {

class TempDir {
 public:
  // Under the system's temporary directory, named prefix followed by eight random hex digits;
  // only its owner may enter it. Throws std::runtime_error when it cannot be made.
  explicit TempDir(const std::string& prefix = "trovela-test-") {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[9];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
      const std::filesystem::path candidate = base / (prefix + suffix);
      std::error_code error;
      // false without an error: the name is taken; draw another.
      if (std::filesystem::create_directory(candidate, error)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
        path_ = candidate;
        return;
      }
      if (error) {
        throw std::runtime_error("cannot make a temporary directory in " + base.string() + ": " +
                                 error.message());
      }
    }
    throw std::runtime_error("no free temporary directory name like " + prefix + " in " +
                             base.string());
  }
  ~TempDir() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Leaves the directory in place when the object goes.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace trovela::test
