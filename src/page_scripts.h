// The scripts the controller runs in its pages: calls of the hooks that the splash page, the
// setup page and the control bar define, and the theme's two changes. Every hook call is guarded
// by the hook's existence, so a page without the hook ignores it.
#pragma once
#include <string>

#include "setup_state.h"

namespace trovela {

// The splash and setup pages' logo, as a data URI.
std::string logo_script(const std::string& data_uri);
// The setup page's progress: the state record as JSON text.
std::string setup_update_script(const SetupState& state);
// The control bar's connection dot.
std::string status_script(const std::string& status);
// The setup page's countdown to the next automatic attempt, in milliseconds; 0: none pending.
std::string retry_script(long long milliseconds);
// The control bar's theme switch, in the launcher's world.
std::string theme_change_script(const std::string& theme);
// The page's own theme attribute, in the page's world.
std::string theme_attribute_script(const std::string& theme);

}  // namespace trovela
