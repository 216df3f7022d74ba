// The screen a person sees when WebKit's sandbox cannot start: what failed and what to do,
// drawn by GTK alone (no web view can run), until it is closed.
#pragma once
#include <string>

namespace trovela::gtk {

// Logs the failure's line, shows the screen full screen until it is closed (its button, the
// desktop's close, a termination signal) and returns kSandboxUnavailableStatus; without a
// display it only logs. Runs on the main thread before any window of the launcher exists.
int show_sandbox_failure(const std::string& failure);

}  // namespace trovela::gtk
