// The launcher's one random source: a shared engine behind a mutex.
#include "platform/random.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace trovela {
namespace {

std::uint64_t seed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No random device here: the clock still tells tills apart that started at other moments.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace

double random_unit() {
  static std::mutex mutex;
  static std::mt19937_64 engine{seed()};
  std::lock_guard lock(mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace trovela
