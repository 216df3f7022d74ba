// What the window lets a page do with itself: no second window (a link meant for one opens in
// place, a scripted pop-up is dropped), no context menu of ours, and script dialogs only for the
// launcher's own pages and the trusted server. GTK thread only.
#pragma once
#include <webkit2/webkit2.h>

#include "shell/gtk/page_trust.h"
#include "shell/gtk/page_watchdog.h"

namespace trovela::gtk {

class PagePolicy {
 public:
  // `trust` names the trusted server and `watchdog` is told of a dialog that waits for a person;
  // both must outlive this object.
  PagePolicy(const PageTrust& trust, PageWatchdog& watchdog) : _trust(trust), _watchdog(watchdog) {}
  ~PagePolicy() {
    if (_open_dialog != nullptr) webkit_script_dialog_unref(_open_dialog);
  }
  PagePolicy(const PagePolicy&) = delete;
  PagePolicy& operator=(const PagePolicy&) = delete;

  // The view must outlive the handlers or see disconnect first, which also lets go of a dialog
  // still open.
  void connect(WebKitWebView* view);
  void disconnect();
  // Debugging keeps WebKit's context menu (the inspector's way in).
  void set_debug(bool debug) { _debug = debug; }
  // Closes the trusted page's dialog still waiting for an answer, before `before` ("a move to
  // another page"), which the dialog would otherwise hold.
  void close_open_dialog(const char* before);

 private:
  // Signal handlers, on the GTK thread.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action,
                              PagePolicy* self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, PagePolicy* self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, PagePolicy* self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                   PagePolicy* self);

  const PageTrust& _trust;
  PageWatchdog& _watchdog;
  WebKitWebView* _view = nullptr;  // not owned
  // The trusted page's dialog that may still wait for an answer (held).
  WebKitScriptDialog* _open_dialog = nullptr;
  bool _debug = false;
};

}  // namespace trovela::gtk
