/*
 * Stands in for a real window by turning the controller's calls on it into timestamped log lines.
 * Scripts are recognised purely by their opening and closing text, so the two prefixes below must
 * match the controller's wording exactly. start() runs the callback on a second thread while its
 * caller waits for destroy() or the deadline. create_window() has to come first, since without a
 * window start() returns without waiting.
 */
#include "headless_shell.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace trovela::fleet {
namespace {

constexpr std::string_view kStatusCall = "window.updateStatus && window.updateStatus('";
constexpr std::string_view kSetupCall = "window.onSetupUpdate && window.onSetupUpdate(";

std::string wall_clock_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  char text[32];
  // The remainder is zero-padded: 1700000000007 ms prints as 1700000000.007, not 1700000000.7.
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

std::string text_member(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

}  // namespace

void report(const std::string& what) { log_line("[Fleet] " + wall_clock_text() + " " + what); }

std::optional<std::string> status_word(const std::string& script) {
  if (!script.starts_with(kStatusCall) || !script.ends_with("')")) return std::nullopt;
  return script.substr(kStatusCall.size(), script.size() - kStatusCall.size() - 2);
}

std::optional<std::string> setup_update_json(const std::string& script) {
  if (!script.starts_with(kSetupCall) || !script.ends_with(")")) return std::nullopt;
  return script.substr(kSetupCall.size(), script.size() - kSetupCall.size() - 1);
}

void HeadlessWindow::load_url(const std::string& url) {
  if (url.starts_with("https://")) report("application " + url);
}

void HeadlessWindow::evaluate_js(const std::string& script, ScriptWorld) {
  if (const auto word = status_word(script)) {
    report("status " + *word);
    return;
  }
  const auto json_text = setup_update_json(script);
  if (!json_text) return;
  // The false turns parse exceptions off; malformed text gives a discarded value, which the object
  // test rejects.
  const nlohmann::json state = nlohmann::json::parse(*json_text, nullptr, false);
  if (!state.is_object()) return;
  const auto progress = state.find("progress");
  report("setup " + text_member(state, "step") + " " +
         (progress != state.end() && progress->is_number_integer()
              ? std::to_string(progress->get<int>())
              : "?") +
         " " + text_member(state, "error"));
}

void HeadlessWindow::destroy() {
  {
    // Setting the flag under the lock keeps a waiter from testing it and then missing the
    // notification.
    std::lock_guard lock(_mutex);
    _closed = true;
  }
  _closed_changed.notify_all();
}

void HeadlessWindow::wait_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(_mutex);
  // The predicate absorbs spurious wake-ups and returns at once if destroy() came before the wait.
  _closed_changed.wait_until(lock, deadline, [&] { return _closed; });
}

std::shared_ptr<Window> HeadlessShell::create_window(const WindowSettings&, Bridge&) {
  _window = std::make_shared<HeadlessWindow>();
  return _window;
}

void HeadlessShell::start(std::function<void()> on_loaded, bool) {
  // Taken before the thread starts, so time spent in on_loaded counts towards the run. The thread
  // captures only the callable, not this, so it may outlive the shell.
  const auto deadline = std::chrono::steady_clock::now() + _run_for;
  // Like the real shell's start-up thread: detached, and a failure ends this thread alone.
  std::thread([on_loaded = std::move(on_loaded)] {
    try {
      on_loaded();
    } catch (const std::exception& failure) {
      log_error(std::string("[Fleet] start-up thread failed: ") + failure.what());
    } catch (...) {
      log_error("[Fleet] start-up thread failed");
    }
  }).detach();
  if (_window) _window->wait_closed(deadline);
  report("end");
}

}  // namespace trovela::fleet
