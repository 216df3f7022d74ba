// What fills the Win32 window: the page and everything about it (load, scripts, server trust,
// the web process's life). The Win32 shell owns the window and its queue and hands the content
// its work on the window thread; a build without a web view has no content, and those
// operations fail there. The WebView2 content is in webview2_view.{h,cpp}.
#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/operation_queue.h"
#include "shell/window_shell.h"

namespace trovela {

// Every member is called on the window thread.
class WebContent {
 public:
  virtual ~WebContent() = default;
  // Starts the web view in the window; on_loaded runs once, on a thread of its own, when the
  // first page has loaded.
  virtual void start(std::function<void()> on_loaded) = 0;
  // The window's client area changed (WM_SIZE) or the window came back to the user.
  virtual void fit() = 0;
  virtual void focus() = 0;
  // done is completed when the page has taken the address / the script has run (or failed).
  virtual void load(const std::string& url, const std::shared_ptr<Outcome>& done) = 0;
  virtual void evaluate(const std::string& script, ScriptWorld world,
                        const std::shared_ptr<Outcome>& done) = 0;
  // The server whose certificate may chain to ca.pem; ca.file only names it in log lines.
  virtual void trust_server(const std::string& host, const ServerCa& ca) = 0;
  virtual bool last_load_failed() const = 0;
  virtual void set_reload_handler(std::function<void()> handler) = 0;
  // The window is going: let go of the web view.
  virtual void close() = 0;
};

struct WebContentContext {
  HWND window;
  const WindowSettings& settings;
  Bridge& bridge;
  std::shared_ptr<OperationQueue> queue;
  bool debug;
};

// Makes the content of a new window; empty in a build without a web view.
using WebContentFactory = std::function<std::shared_ptr<WebContent>(const WebContentContext&)>;

}  // namespace trovela
