// A window shell that records its calls and hands out one FakeWindow.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/window_shell.h"
#include "support/fake_window.h"
#include "support/recorder.h"

namespace trovela::test {

class FakeShell : public WindowShell {
 public:
  FakeShell(std::shared_ptr<Recorder> recorder, std::shared_ptr<FakeWindow> window)
      : _recorder(std::move(recorder)), _window(std::move(window)) {}

  std::optional<std::pair<int, int>> screen_size;
  // When set, create_window throws this failure instead of creating the window.
  std::function<void()> create_failure;

  std::optional<WindowSettings> settings() const;
  const Bridge* bridge() const;
  std::function<void()> on_loaded() const;
  std::optional<bool> debug() const;

  std::optional<std::pair<int, int>> primary_screen_size() override;
  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override;
  // Records the call and returns at once, as if the window had been closed.
  void start(std::function<void()> on_loaded, bool debug) override;

 private:
  std::shared_ptr<Recorder> _recorder;
  std::shared_ptr<FakeWindow> _window;
  mutable std::mutex _mutex;
  std::optional<WindowSettings> _settings;
  const Bridge* _bridge = nullptr;
  std::function<void()> _on_loaded;
  std::optional<bool> _debug;
};

}  // namespace trovela::test
