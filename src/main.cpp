// The entry: process preparation, the guarded start with its fatal path, the command line and
// the session's one launcher.
#include "main.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app.h"
#include "ca_pin.h"
#include "config.h"
#include "platform/backtrace.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/screen.h"
#include "platform/single_instance.h"
#include "print_setting.h"
#include "remembered_server.h"
#include "server_option.h"

namespace trovela {
namespace {

// The fatal path: message on standard output, the failure's details on standard error.
void report_fatal(const std::string& message) {
  log_line("Error: " + message);
  std::string trace = "Fatal failure at start-up\n";
  // Both calls to this function sit in catch blocks of launcher_main, so the failure is still the
  // one being handled while its kind is asked for.
  trace += "  kind: " + current_failure_kind() + "\n";
  trace += "  message: " + message + "\n";
  // The heading is added only along with a chain, so a trace without one ends after the message.
  if (const std::string chain = call_chain(); !chain.empty()) {
    trace += "  call chain (where it was caught):\n" + chain;
  }
  log_error(trace);
}

// A failure to find the directory becomes a claim that carries only the reason: it holds no lock,
// and its kind stays at the default. session_launcher_main therefore has one type to examine,
// whichever step failed.
InstanceClaim claim_this_session() {
  const Result<std::filesystem::path> dir = instance_dir();
  if (!dir) {
    InstanceClaim claim;
    claim.error = dir.error();
    return claim;
  }
  return claim_instance(*dir);
}

}  // namespace

EntryServices EntryServices::real() {
  EntryServices services;
  services.set_environment = [](const std::string& name, const std::string& value) {
    // Inside this member function the bare name would find the std::function member
    // set_environment, so the namespace has to be spelled out to reach the free function.
    trovela::set_environment(name, value);
  };
  services.make_dpi_aware = make_process_dpi_aware;
  // The lambda supplies the default echo URL: a pointer to test_frozen_network would lose its
  // default argument and could not be called without one.
  services.self_test = [] { test_frozen_network(); };
  services.initialize_config = [] { config::initialize(); };
  // The return type must be written out. Left to deduction it would be TrovelaApp by value, not a
  // reference to the one controller.
  services.make_controller = [](std::shared_ptr<WindowShell> shell) -> TrovelaApp& {
    // Reachable from here until the process ends, and never destroyed.
    static TrovelaApp* controller = nullptr;
    controller = new TrovelaApp(std::move(shell));
    return *controller;
  };
  services.wait_for_enter = [] {
    std::string line;
    std::getline(std::cin, line);
  };
  services.claim_session = claim_this_session;
  return services;
}

void prepare_process() { prepare_process(EntryServices::real()); }

void prepare_process(const EntryServices& services) {
  // Packaged mode: outgoing TLS (ours and our child processes') verifies against the bundle
  // the package carries, not against whatever the machine may lack.
  if (config::is_frozen()) {
    // One path serves both variables: OpenSSL looks at SSL_CERT_FILE, the curl tool at
    // CURL_CA_BUNDLE.
    const std::string bundle = utf8_of(config::packaged_ca_bundle());
    services.set_environment("SSL_CERT_FILE", bundle);
    services.set_environment("CURL_CA_BUNDLE", bundle);
    log_line("[SSL] Cert path: " + bundle);
  }
  // Before the controller reads the screen's size and creates the window.
  services.make_dpi_aware();
}

void print_banner() {
  // Parentheses matter here: with braces the string would be the two characters of code 50 and
  // '=', not fifty equals signs.
  const std::string rule(50, '=');
  log_line(rule);
  log_line("      \U0001F6D2 Trovela Desktop Launcher");
  log_line("         FULLSCREEN MODE");
  log_line(rule);
}

int forget_server(const std::filesystem::path& store_file,
                  const std::filesystem::path& server_file) {
  // Both removals run before either status is looked at, so a failure with the keys does not leave
  // the named server in place. Statuses 1 and 0 give 1, and so do 0 and 1.
  const int keys = forget_remembered_keys_line(store_file);
  const int named = forget_named_server(server_file);
  return keys != 0 ? keys : named;
}

int forget_remembered_keys_line(const std::filesystem::path& store_file) {
  // Three outcomes: a failure gives status 1, true means a file was removed, and false means there
  // was none. The last two both count as success, so repeating the option does no harm.
  const Result<bool> removed = forget_remembered_keys(store_file);
  if (!removed) {
    log_error("trovela: cannot remove " + store_file.string() + ": " + removed.error());
    return 1;
  }
  if (*removed) {
    log_line("Removed " + store_file.string() +
             ": the next server this launcher sets up is trusted as on first use.");
  } else {
    log_line("No remembered server identity (" + store_file.string() + " does not exist).");
  }
  return 0;
}

std::optional<int> run_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // The server option gets the first look at the arguments; an empty result means they are not its
  // own and the tests below go on. Since the list is not empty from here on, args[0] can be read
  // freely.
  if (auto status = run_server_option(args, remembered_server_file())) return status;
  if (args.size() == 1 && args[0] == "--forget-server") {
    return forget_server(CaTrust::default_store_file(), remembered_server_file());
  }
  if (args.size() == 2 && args[0] == "--print-dialog") {
    return print_dialog_option(args[1], print_dialog_setting_file());
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    log_raw(
        "Usage: trovela [--server [HOST[:CERT_PORT]] | --forget-server | --print-dialog on|off | "
        "--help]\n"
        "\n"
        "Without an option: opens the full-screen launcher window, finds the Trovela server on\n"
        "the local network, trusts its CA certificate and opens its application.\n"
        "\n"
        "  --forget-server  forget the server identity (CA key) remembered when the launcher\n"
        "                   first trusted a server, in " +
        CaTrust::default_store_file().string() +
        ";\n"
        "                   run it after the server was replaced, then press \"Try again\"\n"
        "                   on the setup page of the launcher that runs (or close it and\n"
        "                   start it anew: a start while one runs only brings that one to\n"
        "                   the front); forgets the server named with --server too\n" +
        server_option_usage() +
        "  --print-dialog on|off\n"
        "                   on: every print of the server's pages shows the print dialog;\n"
        "                   off (the default): they print at once on the default printer,\n"
        "                   with the dialog only when there is none; remembered in " +
        print_dialog_setting_file().string() +
        "\n"
        "  --help           show this text\n");
    return 0;
  }
  // What reaches this point matched no accepted form. "--print-dialog" alone gets the on-or-off
  // hint, "--help x" is told that it passed 2 arguments, and a lone "--foo" is named as unknown;
  // all three end with status 2.
  if (args[0] == "--print-dialog") {
    log_error("trovela: --print-dialog takes on or off; see trovela --help");
  } else if (args.size() > 1) {
    log_error("trovela: takes one option at most, got " + std::to_string(args.size()) +
              "; see trovela --help");
  } else {
    log_error("trovela: unknown option '" + args[0] + "'; see trovela --help");
  }
  return 2;
}

int launcher_main(const ShellFactory& make_shell, const EntryServices& services) {
  // The environment and DPI awareness come first because the self-test, the configuration and the
  // window all follow. These first three steps stand outside the guard: only a failure inside the
  // try block takes the fatal path.
  prepare_process(services);
  print_banner();
  services.self_test();
  try {
    services.initialize_config();
    // The shell is made inside the try block too, so a window system that cannot be set up is
    // reported like any other start-up failure.
    services.make_controller(make_shell()).run();
    return 0;
  } catch (const std::exception& failure) {
    report_fatal(failure.what());
  } catch (...) {
    // A thrown object that is no std::exception has no what(), so its kind stands in for the
    // message.
    report_fatal("unknown failure of kind " + current_failure_kind());
  }
  // The wait keeps a console that closes with the process open long enough for the message to be
  // read.
  log_raw("Press Enter to exit...");
  services.wait_for_enter();
  return 1;
}

namespace {

// The window that a later start asks to show; empty until the controller has created it.
class WindowSlot {
 public:
  void set(const std::shared_ptr<Window>& window) {
    std::lock_guard lock(_mutex);
    _window = window;
  }
  std::shared_ptr<Window> get() {
    std::lock_guard lock(_mutex);
    // The slot does not own the window. Before set(), or once the window is gone, this gives null;
    // otherwise the caller's shared_ptr keeps the window alive while it is used.
    return _window.lock();
  }

 private:
  std::mutex _mutex;
  std::weak_ptr<Window> _window;
};

// The real shell, with the window it creates kept in a slot.
class SlotShell final : public WindowShell {
 public:
  SlotShell(std::shared_ptr<WindowShell> shell, std::shared_ptr<WindowSlot> slot)
      : _shell(std::move(shell)), _slot(std::move(slot)) {}
  std::optional<std::pair<int, int>> primary_screen_size() override {
    return _shell->primary_screen_size();
  }
  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override {
    auto window = _shell->create_window(settings, bridge);
    // The slot is filled only after creation has returned, so a request to show the window that
    // comes earlier finds nothing and is dropped.
    _slot->set(window);
    return window;
  }
  void start(std::function<void()> on_loaded, bool debug) override {
    _shell->start(std::move(on_loaded), debug);
  }

 private:
  std::shared_ptr<WindowShell> _shell;
  std::shared_ptr<WindowSlot> _slot;
};

}  // namespace

int session_launcher_main(const ShellFactory& make_shell, const EntryServices& services) {
  InstanceClaim claim = services.claim_session();
  const std::string why = claim.error;
  // This return comes before any shell or controller exists, so the second start leaves nothing to
  // undo. It is a normal outcome, hence status 0 even if the running launcher did not answer.
  if (claim.kind == InstanceClaim::Kind::other_running) {
    log_line(claim.shown
                 ? "[App] Trovela already runs in this session; asked it to show itself"
                 : "[App] Trovela already runs in this session; it did not answer (" + why + ")");
    return 0;
  }
  // A till whose lock cannot be had still starts: one launcher too many beats none.
  if (claim.kind == InstanceClaim::Kind::unavailable) {
    log_line("[App] Warning: cannot tell whether Trovela already runs: " + why);
  }
  if (claim.lock && !claim.lock->listening()) {
    log_line("[App] Warning: a later start cannot ask this one to show itself: " + why);
  }
  // Shared ownership is needed: the listener below belongs to a lock that outlives this function,
  // while the shell writes to the same slot.
  auto slot = std::make_shared<WindowSlot>();
  if (claim.lock) {
    // Held for the life of the process, which ends without destroying it; the kernel releases
    // the lock then.
    static InstanceLock* held = nullptr;
    held = claim.lock.release();
    // Listening begins before the launcher is built, so a later start can already be heard during
    // a slow start-up; until the window exists the callback does nothing.
    held->listen([slot] {
      if (auto window = slot->get()) window->present();
    });
  }
  // make_shell may be captured by reference because launcher_main returns before this function
  // does; the slot is captured by value and shared with the listener.
  return launcher_main(
      [&make_shell, slot] { return std::make_shared<SlotShell>(make_shell(), slot); }, services);
}

}  // namespace trovela
