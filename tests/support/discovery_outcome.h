// What the discovery tests share: the callables' recorder, the wait for it, the line filter.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "discovery.h"

namespace trovela::test {

inline std::vector<std::string> lines_with_tag(const std::string& text, const std::string& tag) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(tag, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Waits with a deadline for a predicate over state guarded by a mutex.
template <typename Predicate>
bool wait_until(std::mutex& mutex, std::condition_variable& changed, std::chrono::seconds limit,
                Predicate ready) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, ready);
}

// What one run reported through its callables.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ServerInfo> found;
  std::vector<std::string> errors;
  std::chrono::steady_clock::time_point at;

  DiscoveryClient::FoundFn on_found() {
    return [this](const ServerInfo& info) {
      std::lock_guard lock(mutex);
      found.push_back(info);
      at = std::chrono::steady_clock::now();
      changed.notify_all();
    };
  }
  DiscoveryClient::ErrorFn on_error() {
    return [this](const std::string& error) {
      std::lock_guard lock(mutex);
      errors.push_back(error);
      changed.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit) {
    return wait_until(mutex, changed, limit, [this] { return found.size() + errors.size() > 0; });
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return found.size() + errors.size();
  }
};

}  // namespace trovela::test
