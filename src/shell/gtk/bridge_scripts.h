// The page-script side of the bridge (the offline page is shell/offline_page.h, both shells').
//
// window.trovela.api.<name>() exists in two worlds of every top-level document:
// - the launcher's isolated world (kLauncherWorld), where the control bar runs: it posts to the
//   message handler, which only that world can see, with a per-window secret;
// - the page's own world, as a relay: it asks the launcher world through events on the shared
//   document, and the launcher world forwards the request marked as relayed, with its own view
//   of the document's address, which the window checks against the trusted pages.
#pragma once
#include <string>
#include <vector>

namespace trovela::gtk {

inline constexpr const char* kLauncherWorld = "trovela";
inline constexpr const char* kMessageHandler = "trovela";

std::string launcher_world_script(const std::vector<std::string>& operations,
                                  const std::string& secret);
std::string page_relay_script(const std::vector<std::string>& operations);

}  // namespace trovela::gtk
