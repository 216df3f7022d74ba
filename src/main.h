// The program entry: process preparation, banner, packaged-build self-test, and the guard
// that turns a fatal start-up failure into a message, a prompt and exit status 1.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "build_config.h"
#include "shell/window_shell.h"

namespace trovela {

// Packaged mode: SSL_CERT_FILE and CURL_CA_BUNDLE; Windows: DPI awareness.
void prepare_process();
void print_banner();
// Packaged mode only: the network diagnostics block. True when all four tests passed.
bool test_frozen_network(const std::string& echo_url = build::kSelfTestEchoUrl);

using ShellFactory = std::function<std::shared_ptr<WindowShell>()>;
// Everything main() does; returns the exit status (0 after the window closed, 1 after the
// fatal path).
int launcher_main(const ShellFactory& make_shell);

// launcher_main as the user session's one launcher. A start while another launcher runs in the
// session prints one line, asks the running one to show its window, and returns 0 without
// opening a window; the running one shows its window when a later start asks.
int session_launcher_main(const ShellFactory& make_shell);

}  // namespace trovela
