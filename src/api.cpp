/*
 * Turns an operation name from the bridge into a member call through one static table, which also
 * supplies the list of names. call() hands the name to answer(), which runs the matching entry;
 * the entry calls an Api method, and that forwards to the controller if one is attached. Commands
 * answer with a null record, the two queries with an object. Nothing here takes a lock, so
 * set_app() must come before the first call.
 */
#include "api.h"

#include <stdexcept>

#include "app.h"
#include "setup_state.h"

namespace trovela {
namespace {

using Record = Api::Record;

// The bridge contract as page script sees it: operation names and what each one answers.
struct Operation {
  const char* name;
  // A plain function pointer, so entries must be lambdas without captures; the target object
  // arrives as the argument.
  Record (*run)(Api& api);
};

// A new Api method stays unreachable by name until it has an entry here. Names must be unique,
// since the first match wins.
constexpr Operation kOperations[] = {
    {"retry_setup",
     [](Api& api) {
       api.retry_setup();
       return Record();
     }},
    {"get_setup_state", [](Api& api) { return api.get_setup_state(); }},
    {"go_home",
     [](Api& api) {
       api.go_home();
       return Record();
     }},
    {"go_back",
     [](Api& api) {
       api.go_back();
       return Record();
     }},
    {"go_forward",
     [](Api& api) {
       api.go_forward();
       return Record();
     }},
    {"refresh",
     [](Api& api) {
       api.refresh();
       return Record();
     }},
    {"toggle_theme",
     [](Api& api) {
       api.toggle_theme();
       return Record();
     }},
    {"minimize",
     [](Api& api) {
       api.minimize();
       return Record();
     }},
    {"close",
     [](Api& api) {
       api.close();
       return Record();
     }},
    {"reconnect",
     [](Api& api) {
       api.reconnect();
       return Record();
     }},
    {"get_server_status", [](Api& api) { return api.get_server_status(); }},
};

}  // namespace

void Api::set_app(TrovelaApp* app) { _app = app; }

void Api::retry_setup() {
  if (_app) _app->retry_setup();
}

Api::Record Api::get_setup_state() {
  if (!_app) return Record::object();
  return to_json(_app->get_setup_state());
}

void Api::go_home() {
  if (_app) _app->go_home();
}

void Api::go_back() {
  if (_app) _app->go_back();
}

void Api::go_forward() {
  if (_app) _app->go_forward();
}

void Api::refresh() {
  if (_app) _app->refresh();
}

void Api::toggle_theme() {
  if (_app) _app->toggle_theme();
}

void Api::minimize() {
  if (_app) _app->minimize();
}

void Api::close() {
  if (_app) _app->close_app();
}

void Api::reconnect() {
  if (_app) _app->reconnect();
}

Api::Record Api::get_server_status() {
  // Unlike the empty setup record, this fallback still carries both members.
  if (!_app) return to_json(ServerStatus{"disconnected", ""});
  return to_json(_app->get_server_status());
}

std::vector<std::string> Api::operation_names() const {
  std::vector<std::string> names;
  for (const Operation& operation : kOperations) names.emplace_back(operation.name);
  return names;
}

Api::Record Api::answer(const std::string& name) {
  for (const Operation& operation : kOperations) {
    // Compares the text exactly, so "Go_Home" matches nothing and reaches the throw. An exception
    // from the operation itself passes through to the caller.
    if (name == operation.name) return operation.run(*this);
  }
  throw std::invalid_argument("unknown bridge operation: " + name);
}

Record Api::call(const std::string& name) { return answer(name); }

}  // namespace trovela
