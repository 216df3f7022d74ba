// Sound for the trusted server's pages, no downloads and no permissions for any page.
#include "shell/gtk/page_allowances.h"

#include <string>

#include "platform/log.h"
#include "shell/gtk/signal_guard.h"

namespace trovela::gtk {

// Connects three WebKit signals to fixed answers: a navigation to the trusted server gets the
// autoplay policies, a permission request is denied and a download is cancelled, the last two with
// a log line. connect() builds the policies object that the navigation handler later hands to
// WebKit, and the destructor drops that reference. The server is read from the shared PageTrust at
// each navigation, so one set after connect() counts from the next navigation on.
PageAllowances::PageAllowances(const PageTrust& trust) : _trust(trust) {}

PageAllowances::~PageAllowances() {
  if (_server_policies != nullptr) g_object_unref(_server_policies);
}

void PageAllowances::connect(WebKitWebView* view, WebKitWebContext* context) {
  _view = view;
  _context = context;
  // Built once and kept through disconnect(), so a second connect() reuses it. The cast null ends
  // the variadic list of name and value pairs; it must be passed as a pointer.
  if (_server_policies == nullptr) {
    _server_policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW,
                                                                 static_cast<const char*>(nullptr));
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  // Downloads are announced by the context, not the view, which is why disconnect() has two
  // objects to detach from.
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

void PageAllowances::disconnect() {
  if (_view != nullptr) g_signal_handlers_disconnect_by_data(_view, this);
  if (_context != nullptr) g_signal_handlers_disconnect_by_data(_context, this);
  // Cleared so that a repeated disconnect() touches neither object.
  _view = nullptr;
  _context = nullptr;
}

// Website policies travel with each navigation: a document of the trusted server gets autoplay
// with sound, any other document the view's default, whatever page it was reached from.
gboolean PageAllowances::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, PageAllowances* self) {
  return guarded<gboolean>("navigation policy handler", FALSE, [&]() -> gboolean {
    // The signal also asks about new windows and responses; FALSE leaves those, and everything
    // before a server is set, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->_trust.server) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_server_uri(uri, *self->_trust.server)) return FALSE;
    webkit_policy_decision_use_with_policies(decision, self->_server_policies);
    // The decision has been made above, so TRUE keeps WebKit's default handler from deciding it
    // again.
    return TRUE;
  });
}

// Returns string literals, so the caller frees nothing; a kind not tested here is logged as
// "other".
const char* permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "notifications";
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "location";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return "camera or microphone";
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return "media device list";
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return "pointer lock";
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return "clipboard";
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return "protected media";
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return "storage access";
  return "other";
}

gboolean PageAllowances::on_permission_request(WebKitWebView* view,
                                               WebKitPermissionRequest* request,
                                               PageAllowances* /*self*/) {
  return guarded<gboolean>("permission handler", TRUE, [&]() -> gboolean {
    // Denied before the log text is built, so the answer doesn't depend on the logging.
    webkit_permission_request_deny(request);
    // This is the address of the view's main page, even if an embedded frame asked; null is logged
    // as empty.
    const char* shown = webkit_web_view_get_uri(view);
    log_line(std::string("[App] Permission request denied (") + permission_kind(request) +
             "): " + (shown != nullptr ? shown : ""));
    return TRUE;
  });
}

void PageAllowances::on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download,
                                         PageAllowances* /*self*/) {
  guarded("download handler", [&] {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    webkit_download_cancel(download);
    log_line(std::string("[App] Download refused (a till keeps no files): ") +
             (uri != nullptr ? uri : ""));
  });
}

}  // namespace trovela::gtk
