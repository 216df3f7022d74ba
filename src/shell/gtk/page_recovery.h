// How often, and after what pause, the window reloads a page whose web process ended (a crash,
// a hang the window ended itself, memory): plain C++, no window.
#pragma once
#include <chrono>
#include <optional>

namespace trovela::gtk {

struct RecoveryPolicy {
  // Reloads in a row before the window gives the page up and tells its owner.
  int most_reloads_in_a_row = 5;
  // The pause before the first reload of a row; each further one doubles it, up to the longest.
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{30000};
  // A page that ran this long since its last failure starts a new row.
  std::chrono::milliseconds calm_after{std::chrono::minutes(2)};
};

// The reload row of one window. GTK thread only (it holds no lock).
class RecoveryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecoveryBudget(RecoveryPolicy policy = {}) : _policy(policy) {}

  // The page's web process ended at `now`: the pause before reloading it, or nothing once the
  // row has reached its bound (the page is then left to the owner).
  std::optional<std::chrono::milliseconds> next_reload(Clock::time_point now);
  // The owner moved the window to a page: a new row begins with its next failure.
  void reset() { _in_a_row = 0; }
  // Failures in the current row, the last one included.
  int failures_in_a_row() const { return _in_a_row; }

 private:
  RecoveryPolicy _policy;
  int _in_a_row = 0;
  std::optional<Clock::time_point> _last_failure;
};

}  // namespace trovela::gtk
