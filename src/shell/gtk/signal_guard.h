// The one guard of the GTK shell's C callbacks (GLib and GTK signals, WebKit callbacks, GLib
// sources): no exception crosses into C. What leaves a callback's body ends at the guard with one
// line on standard error, and the callback answers its fallback.
#pragma once

namespace trovela::gtk {

// Writes "[App] <where> failed: <what>" (or "[App] <where> failed") for the exception being
// handled. Called only from a catch block.
void report_callback_failure(const char* where) noexcept;

// Runs `body` and returns what it returns, or `fallback` when it throws.
template <typename Result, typename Body>
Result guarded(const char* where, Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_callback_failure(where);
    return fallback;
  }
}

// Runs `body`, which returns nothing; a throw ends there.
template <typename Body>
void guarded(const char* where, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_callback_failure(where);
  }
}

}  // namespace trovela::gtk
