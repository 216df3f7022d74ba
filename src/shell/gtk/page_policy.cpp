// What a page may do with the window: a second window, the context menu, script dialogs.
#include "shell/gtk/page_policy.h"

#include <string>
#include <utility>

#include "platform/log.h"
#include "shell/gtk/signal_guard.h"

namespace trovela::gtk {

void PagePolicy::connect(WebKitWebView* view) {
  _view = view;
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
}

void PagePolicy::disconnect() {
  if (_view != nullptr) g_signal_handlers_disconnect_by_data(_view, this);
  _view = nullptr;
  if (_open_dialog != nullptr) webkit_script_dialog_unref(_open_dialog);
  _open_dialog = nullptr;
}

// A dialog waits on the page's own thread: until it is answered, the page takes no load, no
// reload and no script, so one left open on an unattended till would hold every move.
void PagePolicy::close_open_dialog(const char* before) {
  if (_open_dialog == nullptr) return;
  WebKitScriptDialog* dialog = std::exchange(_open_dialog, nullptr);
  // A page that answered the watchdog since has had its dialog answered: only let go of it.
  if (_watchdog.held()) {
    webkit_script_dialog_close(dialog);
    log_line(std::string("[App] Dialog of the page closed before ") + before);
  }
  webkit_script_dialog_unref(dialog);
}

GtkWidget* PagePolicy::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                                 PagePolicy* /*self*/) {
  return guarded<GtkWidget*>("new window handler", nullptr, [] {
    return static_cast<GtkWidget*>(nullptr);  // one window only
  });
}

gboolean PagePolicy::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, PagePolicy* self) {
  return guarded<gboolean>("new window handler", FALSE, [&]() -> gboolean {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // A link meant for a new window opens in place; scripted pop-ups are dropped. Loaded from
    // here, the address escapes the page's own limits (a web page cannot open file: itself), so
    // only web addresses and the launcher's own pages are followed.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) ==
        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri != nullptr && may_open_in_place(uri, self->_trust)) {
        webkit_web_view_load_request(view, request);
      } else {
        log_line(std::string("[App] Link to a new window not followed: ") +
                 (uri != nullptr ? uri : ""));
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  });
}

// No context menu of ours on any page (back, reload, open in a new window, inspect: none of them
// belongs in a kiosk); a page's own menu, drawn by its script, is untouched. Debugging keeps it.
gboolean PagePolicy::on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* /*menu*/,
                                     GdkEvent* /*event*/, WebKitHitTestResult* /*hit*/,
                                     PagePolicy* self) {
  return guarded<gboolean>("context menu handler", TRUE,
                           [&]() -> gboolean { return self->_debug ? FALSE : TRUE; });
}

// alert(), confirm(), prompt() and a page's "leave this page?" block the page until someone
// answers. The launcher's own pages and the trusted server keep WebKit's dialog, drawn inside
// the window (it cannot hide behind the always-on-top window, and the user answers it); any
// other page gets none: it is answered at once as dismissed (a confirm is false, a prompt null,
// leaving goes ahead), so that a foreign page cannot hold the kiosk with one dialog after
// another. The window's operations never wait on a dialog beyond their deadline either way.
gboolean PagePolicy::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                      PagePolicy* self) {
  return guarded<gboolean>("dialog handler", TRUE, [&]() -> gboolean {
    const char* shown = webkit_web_view_get_uri(view);
    if (shown != nullptr && is_trusted_page(shown, self->_trust)) {
      // WebKit draws it and the user answers it; the window keeps it so that a move can close
      // it, and the watchdog does not count the wait for a person as a hang.
      if (self->_open_dialog != nullptr) webkit_script_dialog_unref(self->_open_dialog);
      self->_open_dialog = webkit_script_dialog_ref(dialog);
      self->_watchdog.hold_for_dialog();
      return FALSE;
    }
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    } else if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    }
    log_line(std::string("[App] Dialog of an untrusted page dismissed: ") +
             (shown != nullptr ? shown : ""));
    return TRUE;
  });
}

}  // namespace trovela::gtk
