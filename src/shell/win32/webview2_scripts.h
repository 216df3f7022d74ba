// The page-side text of the WebView2 view: the bootstrap script that gives the top document its
// bridge (the offline page it serves is shell/offline_page.h, both shells').
#pragma once
#include <string>
#include <vector>

#include "shell/win32/webview2_rules.h"

namespace trovela::win32 {

inline constexpr const char* kOfflinePageAddress = "https://shell.trovela.example/offline.html";

// Runs at document creation in every document, before the page's own script: in the top
// document it defines window.trovela.api (frozen, not configurable), each operation posting
// {"id", "op"} and returning a Promise settled by the shell's trusted answer; window.print()
// asks the shell to print. Frames get nothing.
std::string bootstrap_script(const std::vector<std::string>& operations);

}  // namespace trovela::win32
