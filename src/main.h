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
#include "platform/single_instance.h"
#include "shell/window_shell.h"

namespace trovela {

class TrovelaApp;

// What the entry does to the process and its surroundings; the real ones by default, tests put
// fakes in.
struct EntryServices {
  // Sets an environment variable that the child processes inherit.
  std::function<void(const std::string& name, const std::string& value)> set_environment;
  // Windows: per-monitor DPI awareness; elsewhere nothing.
  std::function<void()> make_dpi_aware;
  // The packaged-build network self-test (its result is not used).
  std::function<void()> self_test;
  // Part of the guarded start: the configuration, once.
  std::function<void()> initialize_config;
  // The one controller of the process, never destroyed: background threads (discovery,
  // certificate, monitor, re-inject) may still use it while the process ends.
  std::function<TrovelaApp&(std::shared_ptr<WindowShell> shell)> make_controller;
  // The prompt's wait: one line from standard input; at its end it returns at once.
  std::function<void()> wait_for_enter;
  // The session's one launcher: the lock claimed, or the running one asked to show itself.
  std::function<InstanceClaim()> claim_session;

  static EntryServices real();
};

// Packaged mode: SSL_CERT_FILE and CURL_CA_BUNDLE; Windows: DPI awareness.
void prepare_process();
void prepare_process(const EntryServices& services);
void print_banner();
// Packaged mode only: the network diagnostics block. True when all four tests passed.
bool test_frozen_network(const std::string& echo_url = build::kSelfTestEchoUrl);

// The command line (argv[1] on): nothing when the launcher is to start, else the exit status of
// what it did instead. "--forget-server" removes the remembered server identity and the named
// server (status 0), "--server [HOST[:CERT_PORT]]" names or prints the server (0),
// "--print-dialog on|off" remembers the print choice (0), "--help" prints the usage (0); anything
// else is refused with one line (2).
std::optional<int> run_command_line(const std::vector<std::string>& args);
// "--forget-server": removes the remembered CA keys (store_file) and the named server
// (server_file), saying for each which file it removed or that there was none (status 0);
// status 1 with the reason when one cannot be removed.
int forget_server(const std::filesystem::path& store_file,
                  const std::filesystem::path& server_file);
// The remembered CA keys' part of it.
int forget_remembered_keys_line(const std::filesystem::path& store_file);

using ShellFactory = std::function<std::shared_ptr<WindowShell>()>;
// Everything main() does; returns the exit status (0 after the window closed, 1 after the
// fatal path).
int launcher_main(const ShellFactory& make_shell,
                  const EntryServices& services = EntryServices::real());

// launcher_main as the user session's one launcher. A start while another launcher runs in the
// session prints one line, asks the running one to show its window, and returns 0 without
// opening a window; the running one shows its window when a later start asks.
int session_launcher_main(const ShellFactory& make_shell,
                          const EntryServices& services = EntryServices::real());

}  // namespace trovela
