// A window that records every operation into a Recorder and can fail chosen ones; it keeps the
// handlers the controller installs for the test to call.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/window_shell.h"
#include "support/recorder.h"

namespace trovela::test {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::shared_ptr<Recorder> recorder) : _recorder(std::move(recorder)) {}

  // The next operations named `name` whose argument contains `needle` throw WindowError(text).
  void fail(const std::string& name, const std::string& needle = {},
            const std::string& text = "window operation failed");
  void clear_failures();
  void set_fullscreen(bool value);
  void set_last_load_failed(bool value);
  std::function<void()> reload_handler() const;
  std::function<void()> close_handler() const;
  std::function<void(const std::string&)> page_lost_handler() const;
  std::function<void(const CertificateRefusal&)> refused_handler() const;
  // The next trust_server calls for a host containing `needle` throw CertificateRefused.
  void refuse(const std::string& needle, CertificateFault fault);
  // The CA text of the last trust_server call that succeeded.
  std::string trusted_ca_text() const;

  bool is_fullscreen() override;
  void toggle_fullscreen() override;
  void load_url(const std::string& url) override;
  void evaluate_js(const std::string& script, ScriptWorld world = ScriptWorld::page) override;
  void minimize() override;
  void present() override;
  void destroy() override;
  // Recorded as "trust_server <host> <ca file>"; an empty CA text fails as a shell fails it.
  void trust_server(const std::string& host, const ServerCa& ca) override;
  bool last_load_failed() override;
  void set_reload_handler(std::function<void()> handler) override;
  // Kept for the test, not recorded: the desktop's close request is no window operation.
  void set_close_handler(std::function<void()> handler) override;
  // Kept for the test, not recorded either: the shell giving a page up is no window operation.
  void set_page_lost_handler(std::function<void(const std::string&)> handler) override;
  // Kept for the test to call, not recorded: the shell's report is no window operation.
  void set_certificate_refused_handler(
      std::function<void(const CertificateRefusal&)> handler) override;

 private:
  struct Failure {
    std::string name;
    std::string needle;
    std::string text;
  };
  void _record_or_fail(const std::string& name, const std::string& arg, const std::string& arg2);

  std::shared_ptr<Recorder> _recorder;
  mutable std::mutex _mutex;
  std::vector<Failure> _failures;
  bool _fullscreen = true;
  bool _last_load_failed = false;
  std::function<void()> _reload_handler;
  std::function<void()> _close_handler;
  std::function<void(const std::string&)> _page_lost_handler;
  std::function<void(const CertificateRefusal&)> _refused_handler;
  std::vector<std::pair<std::string, CertificateFault>> _refusals;
  std::string _trusted_ca_text;
};

// "page" or "launcher".
std::string world_name(ScriptWorld world);

}  // namespace trovela::test
