// The process entry point: the launcher with the GTK/WebKit window shell.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "main.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/sandbox_probe.h"
#include "shell/gtk/sandbox_screen.h"

int main(int argc, char** argv) {
  // An option does its job and ends the process; without one the launcher starts.
  if (const std::optional<int> done =
          trovela::run_command_line({argv + std::min(argc, 1), argv + argc})) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(*done);
  }
  // Where WebKit's sandbox cannot start, the first page would end the program (and the session
  // start it again and again): a person is told instead, once.
  if (const auto failure =
          trovela::gtk::find_sandbox_failure(trovela::gtk::SandboxServices::real())) {
    const int status = trovela::gtk::show_sandbox_failure(*failure);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  const int status = trovela::session_launcher_main(trovela::make_gtk_shell);
  // Background threads are never joined and may still be working: end the process without
  // running static destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
