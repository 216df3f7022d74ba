// Tells a page whose web process stopped answering (an endless script, a process stuck in a
// call): the window sends it a script of nothing every moment, and a page that leaves one
// unanswered for the whole allowance is hung. GTK thread only.
#pragma once
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>

namespace trovela::gtk {

class PageWatchdog {
 public:
  // on_hung runs on the GTK thread, once per hang, with how long the page has not answered.
  PageWatchdog(std::chrono::milliseconds hang_after,
               std::function<void(std::chrono::milliseconds)> on_hung);
  ~PageWatchdog();
  PageWatchdog(const PageWatchdog&) = delete;
  PageWatchdog& operator=(const PageWatchdog&) = delete;

  // Starts probing the view's page; stop ends it (and must come before the view goes).
  void watch(WebKitWebView* view);
  void stop();
  // The web process was replaced: what the old one left unanswered no longer counts.
  void restart();
  // A dialog of the page waits for a person: the page is not hung while the probe it holds
  // stays unanswered; its answer (the page runs again) ends the hold.
  void hold_for_dialog();
  // True from hold_for_dialog until the page answers a probe again (so its dialog is answered).
  bool held() const;

  // What the tick and the probes in flight share with the watchdog (declared in its file).
  struct State;

 private:
  static void send_probe(const std::shared_ptr<State>& state);
  static gboolean on_tick(gpointer data);
  static void on_answer(GObject* source, GAsyncResult* result, gpointer data);

  std::shared_ptr<State> _state;
};

}  // namespace trovela::gtk
