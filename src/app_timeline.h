// The controller's fixed waits, in seconds: how the setup sequence paces the pages. The
// benchmarks read them from here instead of restating them.
#pragma once
#include "config.h"

namespace trovela::timeline {

inline constexpr double kSplash = config::SPLASH_DURATION;  // splash shown before setup
inline constexpr double kSetupPageLoad = 0.5;  // setup page load begun to its first update
inline constexpr double kAfterFound = 0.3;     // "Found: {ip}" shown before the certificate
inline constexpr double kAfterLaunching = 0.5;  // "Launching..." shown before the application
inline constexpr double kBeforeBar = 1.5;       // the application loading before the bar
inline constexpr double kRetry = 0.3;           // retry_setup's idle moment

// The waits between "[App] Window Loaded" and the application's first request.
inline constexpr double kToFirstRequest = kSplash + kSetupPageLoad + kAfterFound + kAfterLaunching;

}  // namespace trovela::timeline
