// This process's file descriptors: how many are open, and a scope in which none is left.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace trovela::test {

// Open descriptors of this process (the listing's own descriptor left out).
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count > 0 ? count - 1 : 0;
}

// Lowers the soft descriptor limit a little above what is open and fills the table up to it,
// so that every socket() or open() of the process fails with EMFILE until the scope ends.
// Process-wide: use it only while no other thread needs a descriptor.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    const rlim_t wanted = static_cast<rlim_t>(highest_open() + 16);
    if (low.rlim_cur == RLIM_INFINITY || low.rlim_cur > wanted) low.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  static int highest_open() {
    int highest = 2;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      try {
        highest = std::max(highest, std::stoi(it->path().filename().string()));
      } catch (...) {
      }
    }
    return highest;
  }

  rlimit saved_{};
  std::vector<int> fillers_;
};

}  // namespace trovela::test
