// The program entry: process preparation, banner, packaged-build self-test, and the guard
// that turns a fatal start-up failure into a message, a prompt and exit status 1.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "shell/window_shell.h"

namespace trovela {

// Packaged mode: SSL_CERT_FILE and CURL_CA_BUNDLE; Windows: DPI awareness.
void prepare_process();
void print_banner();
// Packaged mode only: the network diagnostics block. True when all four tests passed.
bool test_frozen_network(const std::string& echo_url = build::kSelfTestEchoUrl);

// The command line (argv[1] on): nothing when the launcher is to start, else the exit status of
// what it did instead. "--forget-server" removes the remembered server identity (status 0),
// "--help" prints the usage (0); anything else is refused with one line (2).
std::optional<int> run_command_line(const std::vector<std::string>& args);
// "--forget-server": removes store_file and says which file it removed, or that there was
// none (status 0); status 1 with the reason when it cannot.
int forget_server(const std::filesystem::path& store_file);

using ShellFactory = std::function<std::shared_ptr<WindowShell>()>;
// Everything main() does; returns the exit status (0 after the window closed, 1 after the
// fatal path).
int launcher_main(const ShellFactory& make_shell);

// launcher_main as the user session's one launcher. A start while another launcher runs in the
// session prints one line, asks the running one to show its window, and returns 0 without
// opening a window; the running one shows its window when a later start asks.
int session_launcher_main(const ShellFactory& make_shell);

}  // namespace trovela
