// The window shell on GTK 3 and WebKitGTK 4.1.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "shell/gtk/page_recovery.h"
#include "shell/window_shell.h"

namespace trovela {

// How long a caller waits for a window operation by default: a page blocked in a dialog, a
// runaway script or a hung web process must not hold the launcher's threads for good.
inline constexpr std::chrono::milliseconds kWindowOperationDeadline{10000};
// How long a page may leave the window's probe unanswered before its web process is ended.
inline constexpr std::chrono::milliseconds kPageHangAllowance{10000};

struct GtkShellOptions {
  // How long a caller waits for a window operation before it fails with WindowError.
  std::chrono::milliseconds operation_deadline = kWindowOperationDeadline;
  // A page silent this long is hung (zero: never); and how its reloads are paced and bounded.
  std::chrono::milliseconds page_hang_after = kPageHangAllowance;
  gtk::RecoveryPolicy recovery{};
  // Asked at every print of the trusted server's pages: whether the shop wants the print dialog
  // rather than printing at once. Unset: never (make_gtk_shell reads the remembered choice).
  std::function<bool()> print_dialog_chosen = nullptr;
};

// The shell with the default options and the shop's remembered print choice.
std::shared_ptr<WindowShell> make_gtk_shell();
std::shared_ptr<WindowShell> make_gtk_shell_with(const GtkShellOptions& options);

}  // namespace trovela
