// The process entry point: the launcher with the GTK/WebKit window shell.
#include <cstdio>
#include <cstdlib>

#include "main.h"
#include "shell/gtk/gtk_shell.h"

int main() {
  const int status = trovela::session_launcher_main(trovela::make_gtk_shell);
  // Background threads are never joined and may still be working: end the process without
  // running static destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
