// The bootstrap script, from its template.
#include "shell/win32/webview2_scripts.h"

#include <nlohmann/json.hpp>

namespace trovela::win32 {
namespace {

// Everything the bridge uses is captured before any of the page's script runs, so that a page
// that later replaces JSON, Map or Promise members cannot read or settle another's call. The
// answers come as trusted message events only (isTrusted is an unforgeable own property of an
// event; a page can dispatch a synthetic message, never a trusted one).
constexpr const char* kBootstrapTemplate = R"JS((() => {
  'use strict';
  if (window !== window.top) return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const apply = Reflect.apply;
  const post = webview.postMessage;
  const listen = webview.addEventListener;
  const stringify = JSON.stringify;
  const PromiseType = Promise;
  const ErrorType = Error;
  const text = String;
  const random = Math.random;
  const pending = new Map();
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const operations = @OPERATIONS@;
  let next = 0;
  const send = (message) => apply(post, webview, [apply(stringify, JSON, [message])]);
  apply(listen, webview, ['message', (event) => {
    if (!event.isTrusted) return;
    const answer = event.data;
    if (!answer || typeof answer !== 'object' || typeof answer.id !== 'string') return;
    const waiter = apply(mapGet, pending, [answer.id]);
    if (!waiter) return;
    apply(mapDelete, pending, [answer.id]);
    if (answer.ok === true) waiter.resolve(answer.result === undefined ? null : answer.result);
    else waiter.reject(new ErrorType(text(answer.error)));
  }]);
  const call = (op) => new PromiseType((resolve, reject) => {
    next += 1;
    const id = 'trovela-' + next + '-' + apply(random, Math, []);
    apply(mapSet, pending, [id, {resolve, reject}]);
    send({id, op});
  });
  const api = {};
  for (const name of operations) api[name] = () => call(name);
  define(window, 'trovela', {value: freeze({api: freeze(api)}), enumerable: false,
                             configurable: false, writable: false});
  define(window, 'print', {value: () => { send({id: 'print', op: 'print'}); },
                           configurable: false, writable: false});
})();)JS";

void replace_all(std::string& text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

}  // namespace

std::string bootstrap_script(const std::vector<std::string>& operations) {
  std::string script = kBootstrapTemplate;
  replace_all(script, "@OPERATIONS@", nlohmann::json(operations).dump());
  return script;
}

}  // namespace trovela::win32
