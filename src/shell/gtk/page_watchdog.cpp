// The page probe: one evaluation of "0" at a time, in the page's own world, and a tick that
// checks how long the one under way has waited.
#include "shell/gtk/page_watchdog.h"
#include "shell/gtk/signal_guard.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace trovela::gtk {

using Clock = std::chrono::steady_clock;

struct PageWatchdog::State {
  WebKitWebView* view = nullptr;
  std::chrono::milliseconds hang_after{0};
  std::function<void(std::chrono::milliseconds)> on_hung;
  guint timer = 0;
  // A probe answers for its own generation only: a restart or a stop makes it stale.
  std::uint64_t generation = 0;
  std::optional<Clock::time_point> waiting_since;
  bool held = false;
  bool reported = false;
};

namespace {
struct Probe {
  std::weak_ptr<PageWatchdog::State> state;
  std::uint64_t generation = 0;
};

// Often enough that a hang is told within a tenth of the allowance, at most once a second.
guint tick_ms(std::chrono::milliseconds hang_after) {
  return static_cast<guint>(std::clamp<long long>(hang_after.count() / 10, 50, 1000));
}
}  // namespace

void PageWatchdog::send_probe(const std::shared_ptr<State>& state) {
  state->waiting_since = Clock::now();
  webkit_web_view_evaluate_javascript(state->view, "0", 1, nullptr, nullptr, nullptr,
                                      &PageWatchdog::on_answer,
                                      new Probe{state, state->generation});
}

PageWatchdog::PageWatchdog(std::chrono::milliseconds hang_after,
                           std::function<void(std::chrono::milliseconds)> on_hung)
    : _state(std::make_shared<State>()) {
  _state->hang_after = hang_after;
  _state->on_hung = std::move(on_hung);
}

PageWatchdog::~PageWatchdog() { stop(); }

void PageWatchdog::watch(WebKitWebView* view) {
  stop();
  if (_state->hang_after.count() <= 0) return;  // watching turned off
  _state->view = view;
  // The tick holds a weak reference: the state may go before GLib drops the source.
  _state->timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, tick_ms(_state->hang_after), &PageWatchdog::on_tick,
                         new std::weak_ptr<State>(_state),
                         [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

void PageWatchdog::stop() {
  if (_state->timer != 0) g_source_remove(_state->timer);
  _state->timer = 0;
  _state->view = nullptr;
  restart();
}

void PageWatchdog::restart() {
  ++_state->generation;
  _state->waiting_since.reset();
  _state->held = false;
  _state->reported = false;
}

void PageWatchdog::hold_for_dialog() {
  _state->held = true;
  // A probe queued behind the dialog is the page's first work once the dialog is answered, so
  // the hold ends as soon as the page runs again.
  if (_state->view != nullptr && !_state->waiting_since) send_probe(_state);
}

bool PageWatchdog::held() const { return _state->held; }

gboolean PageWatchdog::on_tick(gpointer data) {
  return guarded<gboolean>("watchdog tick", G_SOURCE_CONTINUE, [&]() -> gboolean {
    const auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || state->view == nullptr) return G_SOURCE_REMOVE;
    const auto now = Clock::now();
    const std::optional<Clock::time_point> since = state->waiting_since;
    if (!since) {
      send_probe(state);
      return G_SOURCE_CONTINUE;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since);
    if (!state->held && !state->reported && waited >= state->hang_after) {
      state->reported = true;
      // The handler may end the web process, which restarts this watchdog: nothing after it.
      if (state->on_hung) state->on_hung(waited);
    }
    return G_SOURCE_CONTINUE;
  });
}

void PageWatchdog::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  guarded("watchdog answer handler", [&] {
    const std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
    GError* error = nullptr;
    // Any outcome, a failure included, means the web process got to the probe (or is gone, which
    // the termination signal tells).
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
      g_object_unref(value);
    }
    g_clear_error(&error);
    const auto state = probe->state.lock();
    if (!state || state->generation != probe->generation) return;
    state->waiting_since.reset();
    state->held = false;
    state->reported = false;
  });
}

}  // namespace trovela::gtk
