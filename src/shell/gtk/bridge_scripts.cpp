// The bridge's page scripts (the launcher world's API with its secret, the page world's relay),
// filled in from templates.
#include "shell/gtk/bridge_scripts.h"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace trovela::gtk {
namespace {
// Runs at document start in the launcher world of top-level documents. The secret lives only in
// this closure: page script cannot read another world's variables, and it never enters the DOM.
constexpr const char* kLauncherWorldTemplate = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  const secret = @SECRET@;
  const operations = @OPERATIONS@;
  const send = (op, relay) =>
    handler.postMessage(JSON.stringify({secret, op, relay, href: String(location.href)}))
      .then((text) => (typeof text === 'string' ? JSON.parse(text) : null));
  const api = {};
  for (const name of operations) api[name] = () => send(name, false);
  window.trovela = Object.freeze({api: Object.freeze(api)});
  const respond = (id, ok, payload) => document.dispatchEvent(new CustomEvent(
      'trovela-bridge-response', {detail: JSON.stringify(ok ? {id, ok, result: payload}
                                                             : {id, ok, error: payload})}));
  document.addEventListener('trovela-bridge-request', (event) => {
    let request = null;
    try { request = JSON.parse(String(event.detail)); } catch (e) { return; }
    if (!request || typeof request.id !== 'string' || typeof request.op !== 'string') return;
    send(request.op, true).then(
        (result) => respond(request.id, true, result),
        (error) => respond(request.id, false, String((error && error.message) || error)));
  });
})();)JS";

// Runs at document start in the page world of top-level documents.
constexpr const char* kPageRelayTemplate = R"JS((() => {
  'use strict';
  const operations = @OPERATIONS@;
  const pending = new Map();
  let next = 0;
  document.addEventListener('trovela-bridge-response', (event) => {
    let answer = null;
    try { answer = JSON.parse(String(event.detail)); } catch (e) { return; }
    const waiter = answer && pending.get(answer.id);
    if (!waiter) return;
    pending.delete(answer.id);
    if (answer.ok) waiter.resolve(answer.result === undefined ? null : answer.result);
    else waiter.reject(new Error(String(answer.error)));
  });
  const call = (op) => new Promise((resolve, reject) => {
    const id = 'trovela-' + (++next) + '-' + Math.random().toString(36).slice(2);
    pending.set(id, {resolve, reject});
    document.dispatchEvent(new CustomEvent('trovela-bridge-request',
                                           {detail: JSON.stringify({id, op})}));
  });
  const api = {};
  for (const name of operations) api[name] = () => call(name);
  window.trovela = Object.freeze({api: Object.freeze(api)});
})();)JS";

// Fills one placeholder everywhere it occurs, editing the text in place. The key must not be
// empty: an empty key matches at every position, so the loop would never end.
void replace_all(std::string& text, const std::string& key, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains the key is not expanded
  // again. With key "@K@" and value "x@K@", "a@K@b" becomes "ax@K@b" and the next search starts at
  // 1 + 4 = 5, on the "b".
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}
}  // namespace

// The returned text carries the secret in clear, so it belongs in the launcher's world only; the
// page's world gets page_relay_script.
std::string launcher_world_script(const std::vector<std::string>& operations,
                                  const std::string& secret) {
  std::string script = kLauncherWorldTemplate;
  // Goes in bare, as a property name after a dot (handlers.trovela), so the name has to be a valid
  // JavaScript identifier.
  replace_all(script, "@HANDLER@", kMessageHandler);
  // Dumping as JSON adds the quotes and escapes quotes and backslashes, so the value arrives as
  // one JavaScript string literal. Text that is not valid UTF-8 makes dump() throw.
  replace_all(script, "@SECRET@", nlohmann::json(secret).dump());
  // Becomes an array literal such as ["a","b"], or [] for an empty list, which leaves api without
  // functions. It is filled in last, so a name that spelled out "@SECRET@" would stay plain text.
  replace_all(script, "@OPERATIONS@", nlohmann::json(operations).dump());
  return script;
}

// Takes no secret, because page script shares this world. A call made here settles only when the
// launcher world's script answers in the same document with the same id.
std::string page_relay_script(const std::vector<std::string>& operations) {
  std::string script = kPageRelayTemplate;
  replace_all(script, "@OPERATIONS@", nlohmann::json(operations).dump());
  return script;
}

}  // namespace trovela::gtk
