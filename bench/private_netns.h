// The benchmarks' guard: they broadcast and sweep a /24, so they run only inside a network
// namespace made with `ip netns`, never on the machine's own network.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace trovela::bench {

inline std::optional<struct stat> stat_of(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// True only inside a namespace made with `ip netns` (registered under /run/netns) that is not
// PID 1's. PID 1's namespace file may be unreadable (a container): then registration alone
// decides, which the machine's own namespace never has.
inline bool inside_private_network_namespace() {
  const auto self = stat_of("/proc/self/ns/net");
  if (!self) return false;
  if (const auto init = stat_of("/proc/1/ns/net"); init && same_file(*self, *init)) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    if (const auto named = stat_of(entry.path().string()); named && same_file(*self, *named)) {
      return true;
    }
  }
  return false;
}

}  // namespace trovela::bench
