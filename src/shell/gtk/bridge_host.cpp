// The window's end of the bridge: request check, bridge-call threads and pending replies.
#include "shell/gtk/bridge_host.h"

#include <openssl/rand.h>

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "platform/detached_thread.h"
#include "shell/gtk/bridge_request.h"
#include "shell/gtk/bridge_scripts.h"
#include "shell/gtk/signal_guard.h"

namespace trovela::gtk {
namespace {

// Serves page requests while keeping slow bridge calls off the GTK thread. A message reaches
// handle_message through on_script_message, is checked, and has its reply stored in _replies under
// a new id before a detached thread makes the call. The thread posts the outcome to the
// main-thread queue, where answer finds the reply by that id. Requests are recognised by a secret
// drawn for each host, 24 random bytes written as 48 hex digits. After release the map is empty,
// so late outcomes are dropped.
std::string random_secret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw WindowError("no random bytes for the bridge");
  std::string hex;
  char pair[3];
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// Takes over text and releases it with g_free once copied; null gives an empty string.
std::string take_string(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

}  // namespace

BridgeHost::BridgeHost(Bridge& bridge, std::shared_ptr<MainThreadQueue> queue,
                       const PageTrust& trust)
    : _bridge(bridge),
      _queue(std::move(queue)),
      _trust(trust),
      _operations(bridge.operation_names()),
      _secret(random_secret()) {}

BridgeHost::~BridgeHost() = default;

void BridgeHost::attach(WebKitUserContentManager* content, ShownUri shown_uri) {
  _content = content;
  _shown_uri = std::move(shown_uri);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         kLauncherWorld);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  // The secret goes into this script alone, which runs in the launcher's isolated world. The relay
  // script below runs in the page's own world, where page code could read it, and so gets only the
  // operation names.
  WebKitUserScript* launcher = webkit_user_script_new_for_world(
      launcher_world_script(_operations, _secret).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLauncherWorld, nullptr, nullptr);
  WebKitUserScript* relay = webkit_user_script_new(
      page_relay_script(_operations).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, launcher);
  webkit_user_content_manager_add_script(content, relay);
  // The content manager holds its own references to the scripts, so the ones from creation are
  // given up here.
  webkit_user_script_unref(launcher);
  webkit_user_script_unref(relay);
}

void BridgeHost::release() {
  for (auto& [id, pending] : _replies) {
    webkit_script_message_reply_return_error_message(pending.reply, "the window has closed");
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  _replies.clear();
  // The signal carries a plain pointer to this host, so it must be disconnected while _content is
  // still known. A second release finds no replies and a null _content and changes nothing.
  if (_content != nullptr) g_signal_handlers_disconnect_by_data(_content, this);
  _content = nullptr;
  _shown_uri = nullptr;
}

gboolean BridgeHost::on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                       WebKitScriptMessageReply* reply, BridgeHost* self) {
  return guarded<gboolean>("bridge message handler", TRUE, [&]() -> gboolean {
    try {
      self->handle_message(value, reply);
    } catch (const std::exception& e) {
      webkit_script_message_reply_return_error_message(reply, e.what());
    } catch (...) {
      webkit_script_message_reply_return_error_message(reply, "bridge request failed");
    }
    // TRUE tells WebKit that the message is handled: by now the reply is either rejected or stored
    // for answer.
    return TRUE;
  });
}

void BridgeHost::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) throw WindowError("malformed bridge request");
  // The shown address is asked for anew each time, because the view may have navigated since the
  // last request.
  const BridgeFacts facts{_operations, _trust, _shown_uri ? _shown_uri() : std::nullopt};
  const BridgeCheck check =
      check_bridge_request(take_string(jsc_value_to_string(value)), _secret, facts);
  if (const auto* refusal = std::get_if<BridgeRefusal>(&check)) throw WindowError(refusal->reason);
  const std::string name = std::get<BridgeCall>(check).operation;

  const unsigned long id = ++_next_reply;
  // WebKit lends the reply and the context only for the duration of the signal, so both get a
  // reference here. Either answer or release gives it back, whichever takes the entry out of the
  // map.
  _replies[id] = PendingReply{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // Never on the GTK thread: a call may wait for seconds while the window keeps working.
  std::weak_ptr<BridgeHost> weak = weak_from_this();
  std::shared_ptr<MainThreadQueue> queue = _queue;
  Bridge& bridge = _bridge;
  // The thread works on copies and on the bridge, which outlives the host. Holding only a weak
  // pointer, a long call does not keep a closed window's host alive.
  start_detached("[App] bridge call failed", [weak, queue, &bridge, name, id] {
    bool ok = true;
    std::string text;
    try {
      // Invalid UTF-8 is replaced instead of making dump throw, so one bad byte does not cost the
      // page its whole answer.
      text =
          bridge.call(name).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      ok = false;
      text = e.what();
    } catch (...) {
      ok = false;
      text = "the bridge call failed";
    }
    queue->post([weak, id, ok, text] {
      // The weak pointer is locked only inside the posted task; locking it on the worker could
      // make that thread the last owner and destroy the host there.
      if (auto host = weak.lock()) host->answer(id, ok, text);
    });
  });
}

void BridgeHost::answer(unsigned long id, bool ok, const std::string& text) {
  const auto found = _replies.find(id);
  // The reply is gone when release rejected it during the call; answering it twice is thus ruled
  // out.
  if (found == _replies.end()) return;
  const PendingReply pending = found->second;
  _replies.erase(found);
  if (ok) {
    // The page side receives the result as a string of JSON text, not as an object.
    JSCValue* result = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

}  // namespace trovela::gtk
