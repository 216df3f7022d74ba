/*
 * Stands in for a real shell: logs each shell call in the shared recorder and keeps the arguments
 * for a test to read back. One mutex guards the kept values; the getters copy them out under it,
 * empty or null until create_window or start has run. screen_size and create_failure are read
 * without it, so set them before other threads use the shell.
 */
#include "support/fake_window_shell.h"

namespace trovela::test {

std::optional<WindowSettings> FakeShell::settings() const {
  std::lock_guard lock(_mutex);
  return _settings;
}

const Bridge* FakeShell::bridge() const {
  std::lock_guard lock(_mutex);
  return _bridge;
}

std::function<void()> FakeShell::on_loaded() const {
  std::lock_guard lock(_mutex);
  return _on_loaded;
}

std::optional<bool> FakeShell::debug() const {
  std::lock_guard lock(_mutex);
  return _debug;
}

std::optional<std::pair<int, int>> FakeShell::primary_screen_size() {
  _recorder->add("primary_screen_size");
  return screen_size;
}

std::shared_ptr<Window> FakeShell::create_window(const WindowSettings& settings, Bridge& bridge) {
  _recorder->add("create_window", settings.url);
  // The call is already recorded, so a failed attempt shows in the log while settings() and
  // bridge() keep their former values.
  if (create_failure) create_failure();
  std::lock_guard lock(_mutex);
  _settings = settings;
  _bridge = &bridge;
  return _window;
}

void FakeShell::start(std::function<void()> on_loaded, bool debug) {
  _recorder->add("start", debug ? "debug" : "");
  std::lock_guard lock(_mutex);
  // Kept, not called: a test fetches it through on_loaded() and runs it when it wants.
  _on_loaded = std::move(on_loaded);
  _debug = debug;
}

}  // namespace trovela::test
