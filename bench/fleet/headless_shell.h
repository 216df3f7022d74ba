// A window shell without a window, for running many launchers' core side by side: it accepts
// every window operation and does nothing with it, runs the start-up callable as the real shell
// does (once, on a thread of its own), and never touches a display. What the controller asks
// of the window that tells how far the launcher has come (the application loaded, a connection
// status, a setup update) is printed as a "[Fleet]" line with the wall-clock time, so that a
// script can line the tills' progress up with what happened on the network.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/window_shell.h"

namespace trovela::fleet {

// "[Fleet] <seconds since the epoch, three decimals> <what>", through the launcher's own log so
// that it never interleaves with the controller's lines.
void report(const std::string& what);

class HeadlessWindow : public Window {
 public:
  bool is_fullscreen() override { return true; }
  void toggle_fullscreen() override {}
  // Prints "application <url>" for an https address; local pages are not reported.
  void load_url(const std::string& url) override;
  // Prints "status <word>" for a status call and "setup <step> <progress> <error>" for a setup
  // update; every other script (logo, control bar, history) is accepted silently.
  void evaluate_js(const std::string& script, ScriptWorld world = ScriptWorld::page) override;
  void minimize() override {}
  void present() override {}
  void destroy() override;
  void trust_server(const std::string&, const ServerCa&) override {}
  bool last_load_failed() override { return false; }
  void set_reload_handler(std::function<void()>) override {}
  void set_close_handler(std::function<void()>) override {}
  void set_page_lost_handler(std::function<void(const std::string&)>) override {}

  // Blocks until destroy() or the deadline, whichever comes first.
  void wait_closed(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex _mutex;
  std::condition_variable _closed_changed;
  bool _closed = false;
};

class HeadlessShell : public WindowShell {
 public:
  // The event loop returns at the latest after run_for, so a till always ends by itself.
  explicit HeadlessShell(std::chrono::seconds run_for) : _run_for(run_for) {}

  std::optional<std::pair<int, int>> primary_screen_size() override { return std::nullopt; }
  std::shared_ptr<Window> create_window(const WindowSettings& settings, Bridge& bridge) override;
  // Runs on_loaded on a detached thread at once (there is no page to load), then waits until
  // the window is destroyed or the run time is over.
  void start(std::function<void()> on_loaded, bool debug) override;

 private:
  std::chrono::seconds _run_for;
  std::shared_ptr<HeadlessWindow> _window;
};

// The setup update's JSON object from the controller's script text, or nothing when the text is
// not a setup update.
std::optional<std::string> setup_update_json(const std::string& script);
// The status word from the controller's status script, or nothing when the text is not one.
std::optional<std::string> status_word(const std::string& script);

}  // namespace trovela::fleet
