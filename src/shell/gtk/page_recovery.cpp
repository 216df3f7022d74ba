// The reload row: a pause that doubles with each failure in a row, and a bound.
#include "shell/gtk/page_recovery.h"

#include <algorithm>

namespace trovela::gtk {

std::optional<std::chrono::milliseconds> RecoveryBudget::next_reload(Clock::time_point now) {
  if (_last_failure && now - *_last_failure >= _policy.calm_after) _in_a_row = 0;
  _last_failure = now;
  ++_in_a_row;
  if (_in_a_row > _policy.most_reloads_in_a_row) return std::nullopt;
  std::chrono::milliseconds pause = _policy.first_pause;
  for (int i = 1; i < _in_a_row && pause < _policy.longest_pause; ++i) pause *= 2;
  return std::min(pause, _policy.longest_pause);
}

}  // namespace trovela::gtk
