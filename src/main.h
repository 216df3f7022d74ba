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

}  // namespace trovela
