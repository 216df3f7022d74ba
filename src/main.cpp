#include "main.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#endif

#include "app.h"
#include "ca_pin.h"
#include "config.h"
#include "platform/log.h"
#include "platform/single_instance.h"

namespace trovela {
namespace {

// The one controller of the process. Never destroyed: background threads (discovery,
// certificate, monitor, re-inject) may still use it while the process ends.
TrovelaApp* g_controller = nullptr;

#if defined(_WIN32)
void set_environment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
void set_environment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
#endif

#if __has_include(<cxxabi.h>)
// The readable form of a mangled name; the name itself when it is not one.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}
#endif

// The readable name of the failure being handled, e.g. "trovela::WindowError".
std::string current_failure_kind() {
#if __has_include(<cxxabi.h>)
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? demangle(type->name()) : "unknown";
#else
  return "unknown";
#endif
}

#if __has_include(<execinfo.h>)
// "binary(mangled+0x1f) [0x...]" with the function name demangled.
std::string readable_frame(const std::string& frame) {
#if __has_include(<cxxabi.h>)
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open);
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    const std::string mangled = frame.substr(open + 1, plus - open - 1);
    return frame.substr(0, open + 1) + demangle(mangled.c_str()) + frame.substr(plus);
  }
#endif
  return frame;
}
#endif

// The chain of calls at the catch site, one frame a line; empty where the platform has none.
std::string call_chain() {
#if __has_include(<execinfo.h>)
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  if (!symbols) return {};
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "    ";
    text += readable_frame(symbols.get()[i]);
    text += '\n';
  }
  return text;
#else
  return {};
#endif
}

// The fatal path: message on standard output, the failure's details on standard error.
void report_fatal(const std::string& message) {
  log_line("Error: " + message);
  std::string trace = "Fatal failure at start-up\n";
  trace += "  kind: " + current_failure_kind() + "\n";
  trace += "  message: " + message + "\n";
  if (const std::string chain = call_chain(); !chain.empty()) {
    trace += "  call chain (where it was caught):\n" + chain;
  }
  log_error(trace);
}

}  // namespace

void prepare_process() {
  // Packaged mode: outgoing TLS (ours and our child processes') verifies against the bundle
  // the package carries, not against whatever the machine may lack.
  if (config::is_frozen()) {
    const std::string bundle = config::packaged_ca_bundle().string();
    set_environment("SSL_CERT_FILE", bundle);
    set_environment("CURL_CA_BUNDLE", bundle);
    log_line("[SSL] Cert path: " + bundle);
  }
}

void print_banner() {
  const std::string rule(50, '=');
  log_line(rule);
  log_line("      \U0001F6D2 Trovela Desktop Launcher");
  log_line("         FULLSCREEN MODE");
  log_line(rule);
}

int forget_server(const std::filesystem::path& store_file) {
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
  if (args.size() == 1 && args[0] == "--forget-server") {
    return forget_server(CaTrust::default_store_file());
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    log_raw(
        "Usage: trovela [--forget-server | --help]\n"
        "\n"
        "Without an option: opens the full-screen launcher window, finds the Trovela server on\n"
        "the local network, trusts its CA certificate and opens its application.\n"
        "\n"
        "  --forget-server  forget the server identity (CA key) remembered when the launcher\n"
        "                   first trusted a server, in " +
        CaTrust::default_store_file().string() +
        ";\n"
        "                   run it after the server was replaced, then press \"Try again\"\n"
        "                   or start the launcher again\n"
        "  --help           show this text\n");
    return 0;
  }
  if (args.size() > 1) {
    log_error("trovela: takes one option at most, got " + std::to_string(args.size()) +
              "; see trovela --help");
  } else {
    log_error("trovela: unknown option '" + args[0] + "'; see trovela --help");
  }
  return 2;
}

int launcher_main(const ShellFactory& make_shell) {
  prepare_process();
  print_banner();
  test_frozen_network();
  try {
    config::initialize();
    g_controller = new TrovelaApp(make_shell());
    g_controller->run();
    return 0;
  } catch (const std::exception& failure) {
    report_fatal(failure.what());
  } catch (...) {
    report_fatal("unknown failure of kind " + current_failure_kind());
  }
  log_raw("Press Enter to exit...");
  std::string line;
  std::getline(std::cin, line);  // at end of input this returns at once
  return 1;
}

namespace {

// The window that a later start asks to show; empty until the controller has created it.
class WindowSlot {
 public:
  void set(const std::shared_ptr<Window>& window) {
    std::lock_guard lock(mutex_);
    window_ = window;
  }
  std::shared_ptr<Window> get() {
    std::lock_guard lock(mutex_);
    return window_.lock();
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<Window> window_;
};

// The real shell, with the window it creates kept in a slot.
class SlotShell final : public WindowShell {
 public:
  SlotShell(std::shared_ptr<WindowShell> shell, std::shared_ptr<WindowSlot> slot)
      : shell_(std::move(shell)), slot_(std::move(slot)) {}
  std::optional<std::pair<int, int>> primary_screen_size() override {
    return shell_->primary_screen_size();
  }
  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override {
    auto window = shell_->create_window(settings, bridge);
    slot_->set(window);
    return window;
  }
  void start(std::function<void()> on_loaded, bool debug) override {
    shell_->start(std::move(on_loaded), debug);
  }

 private:
  std::shared_ptr<WindowShell> shell_;
  std::shared_ptr<WindowSlot> slot_;
};

}  // namespace

int session_launcher_main(const ShellFactory& make_shell) {
  std::string why;
  const std::filesystem::path dir = instance_dir(why);
  InstanceClaim claim;
  if (!dir.empty()) {
    claim = claim_instance(dir);
    why = claim.error;
  }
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
  auto slot = std::make_shared<WindowSlot>();
  if (claim.lock) {
    // Held for the life of the process, which ends without destroying it; the kernel releases
    // the lock then.
    static InstanceLock* held = nullptr;
    held = claim.lock.release();
    held->listen([slot] {
      if (auto window = slot->get()) window->present();
    });
  }
  return launcher_main(
      [&make_shell, slot] { return std::make_shared<SlotShell>(make_shell(), slot); });
}

}  // namespace trovela
