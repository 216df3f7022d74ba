// The window's end of the bridge: the per-window secret, the script-message handler that checks
// each request, the bridge calls it starts and the replies still pending. GTK thread only.
#pragma once
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/main_thread_queue.h"
#include "shell/gtk/page_trust.h"
#include "shell/window_shell.h"

namespace trovela::gtk {

class BridgeHost : public std::enable_shared_from_this<BridgeHost> {
 public:
  // The address of the document the view shows, asked for on each relayed request.
  using ShownUri = std::function<std::optional<std::string>()>;

  // Draws the secret (WindowError without random bytes). The bridge outlives the host; the
  // trust is the window's own and lives as long as the host serves requests.
  BridgeHost(Bridge& bridge, std::shared_ptr<MainThreadQueue> queue, const PageTrust& trust);
  ~BridgeHost();
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  // Registers the message handler in the launcher world and adds the two bridge scripts.
  void attach(WebKitUserContentManager* content, ShownUri shown_uri);
  // Rejects every pending reply and hears no further message. Calls that are still running
  // find no reply to answer.
  void release();

 private:
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  // WebKit's signal, on the GTK thread; lets no exception out.
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, BridgeHost* self);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void answer(unsigned long id, bool ok, const std::string& text);

  Bridge& _bridge;
  const std::shared_ptr<MainThreadQueue> _queue;
  const PageTrust& _trust;
  const std::vector<std::string> _operations;
  const std::string _secret;

  // GTK thread only.
  WebKitUserContentManager* _content = nullptr;  // not owned
  ShownUri _shown_uri;
  std::map<unsigned long, PendingReply> _replies;
  unsigned long _next_reply = 0;
};

}  // namespace trovela::gtk
