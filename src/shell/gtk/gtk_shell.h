// The window shell on GTK 3 and WebKitGTK 4.1.
#pragma once
#include <chrono>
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
};

std::shared_ptr<WindowShell> make_gtk_shell();
std::shared_ptr<WindowShell> make_gtk_shell_with(const GtkShellOptions& options);

}  // namespace trovela
