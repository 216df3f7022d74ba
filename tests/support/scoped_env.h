// Sets environment variables for the life of a test and puts the old values back after it.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace trovela::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  void set(const std::string& name, const std::string& value) {
    save(name);
    set_environment(name, value);
  }

  void unset(const std::string& name) {
    save(name);
    unset_environment(name);
  }

  // Latest first, so a variable set twice ends with its first old value.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        set_environment(it->first, *it->second);
      } else {
        unset_environment(it->first);
      }
    }
    saved_.clear();
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace trovela::test
