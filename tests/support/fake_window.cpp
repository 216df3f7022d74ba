/*
 * Plays a window whose state is a few flags, the last trusted CA text and the installed handlers,
 * all guarded by _mutex. Recorded operations go through _record_or_fail() before they touch that
 * state, so one that throws changes nothing. The lock is never held while the Recorder is called
 * or an exception is thrown.
 */
#include "support/fake_window.h"

#include <optional>

namespace trovela::test {

std::string world_name(ScriptWorld world) {
  return world == ScriptWorld::launcher ? "launcher" : "page";
}

// The failure stays armed for every matching call until clear_failures(). An empty needle matches
// any argument.
void FakeWindow::fail(const std::string& name, const std::string& needle, const std::string& text) {
  std::lock_guard lock(_mutex);
  _failures.push_back({name, needle, text});
}

// Also lifts what refuse() set up.
void FakeWindow::clear_failures() {
  std::lock_guard lock(_mutex);
  _failures.clear();
  _refusals.clear();
}

void FakeWindow::set_fullscreen(bool value) {
  std::lock_guard lock(_mutex);
  _fullscreen = value;
}

void FakeWindow::set_last_load_failed(bool value) {
  std::lock_guard lock(_mutex);
  _last_load_failed = value;
}

// Returns a copy to be called without the lock; the handler may then use this window, which would
// otherwise deadlock on the non-recursive mutex.
std::function<void()> FakeWindow::reload_handler() const {
  std::lock_guard lock(_mutex);
  return _reload_handler;
}

std::function<void()> FakeWindow::close_handler() const {
  std::lock_guard lock(_mutex);
  return _close_handler;
}

// A failing operation is recorded too (as "<name>!"), so tests see that it was attempted.
void FakeWindow::_record_or_fail(const std::string& name, const std::string& arg,
                                 const std::string& arg2) {
  // The text is copied out so that recording and throwing happen after the lock is released.
  std::optional<std::string> failure;
  {
    std::lock_guard lock(_mutex);
    for (const Failure& candidate : _failures) {
      // Only the first argument is searched: the script but not its world, the host but not the CA
      // file. The earliest matching failure wins.
      if (candidate.name == name && arg.find(candidate.needle) != std::string::npos) {
        failure = candidate.text;
        break;
      }
    }
  }
  if (failure) {
    _recorder->add(name + "!", arg, arg2);
    throw WindowError(*failure);
  }
  _recorder->add(name, arg, arg2);
}

bool FakeWindow::is_fullscreen() {
  _record_or_fail("is_fullscreen", {}, {});
  std::lock_guard lock(_mutex);
  return _fullscreen;
}

void FakeWindow::toggle_fullscreen() {
  _record_or_fail("toggle_fullscreen", {}, {});
  std::lock_guard lock(_mutex);
  _fullscreen = !_fullscreen;
}

void FakeWindow::load_url(const std::string& url) { _record_or_fail("load_url", url, {}); }

void FakeWindow::evaluate_js(const std::string& script, ScriptWorld world) {
  _record_or_fail("evaluate_js", script, world_name(world));
}

void FakeWindow::minimize() { _record_or_fail("minimize", {}, {}); }

void FakeWindow::present() {
  _record_or_fail("present", {}, {});
  std::lock_guard lock(_mutex);
  // Presenting always ends in fullscreen, whatever toggle_fullscreen() left behind.
  _fullscreen = true;
}

void FakeWindow::destroy() { _record_or_fail("destroy", {}, {}); }

// Checks run in order: empty CA text, then refusals, then failures set with fail(). The first two
// record "trust_server!" themselves because they throw before _record_or_fail() is reached.
void FakeWindow::trust_server(const std::string& host, const ServerCa& ca) {
  const std::string ca_file = ca.file.string();
  if (ca.pem.empty()) {
    _recorder->add("trust_server!", host, ca_file);
    throw WindowError("the CA holds no certificate");
  }
  std::optional<CertificateFault> refused;
  {
    std::lock_guard lock(_mutex);
    for (const auto& [needle, fault] : _refusals) {
      if (host.find(needle) != std::string::npos) refused = fault;
    }
  }
  if (refused) {
    _recorder->add("trust_server!", host, ca_file);
    throw CertificateRefused({host, *refused, "refused by the test"});
  }
  _record_or_fail("trust_server", host, ca_file);
  std::lock_guard lock(_mutex);
  // Reached only on success, so a failed call leaves the earlier CA text readable.
  _trusted_ca_text = ca.pem;
}

std::string FakeWindow::trusted_ca_text() const {
  std::lock_guard lock(_mutex);
  return _trusted_ca_text;
}

void FakeWindow::refuse(const std::string& needle, CertificateFault fault) {
  std::lock_guard lock(_mutex);
  _refusals.emplace_back(needle, fault);
}

std::function<void(const CertificateRefusal&)> FakeWindow::refused_handler() const {
  std::lock_guard lock(_mutex);
  return _refused_handler;
}

void FakeWindow::set_certificate_refused_handler(
    std::function<void(const CertificateRefusal&)> handler) {
  std::lock_guard lock(_mutex);
  _refused_handler = std::move(handler);
}

bool FakeWindow::last_load_failed() {
  // Even this query is recorded and can be made to throw.
  _record_or_fail("last_load_failed", {}, {});
  std::lock_guard lock(_mutex);
  return _last_load_failed;
}

void FakeWindow::set_reload_handler(std::function<void()> handler) {
  // Unlike the other handler setters, this one is recorded and can fail, which keeps the previous
  // handler.
  _record_or_fail("set_reload_handler", {}, {});
  std::lock_guard lock(_mutex);
  _reload_handler = std::move(handler);
}

void FakeWindow::set_close_handler(std::function<void()> handler) {
  std::lock_guard lock(_mutex);
  _close_handler = std::move(handler);
}

std::function<void(const std::string&)> FakeWindow::page_lost_handler() const {
  std::lock_guard lock(_mutex);
  return _page_lost_handler;
}

void FakeWindow::set_page_lost_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(_mutex);
  _page_lost_handler = std::move(handler);
}

}  // namespace trovela::test
