// What pages may do beyond showing themselves: the trusted server's pages start sound without a
// gesture (a scanner's beep), other pages keep WebKit's default (muted media only); nothing is
// downloaded (a till has no place to keep files and no one to open them) and every permission
// request (notifications, camera, location, ...) is denied, the server's too. GTK thread only.
#pragma once
#include <webkit2/webkit2.h>

#include "shell/gtk/page_trust.h"

namespace trovela::gtk {

class PageAllowances {
 public:
  // `trust` names the trusted server and must outlive this object.
  explicit PageAllowances(const PageTrust& trust);
  ~PageAllowances();
  PageAllowances(const PageAllowances&) = delete;
  PageAllowances& operator=(const PageAllowances&) = delete;

  // The view and its context must outlive the handlers or see disconnect first.
  void connect(WebKitWebView* view, WebKitWebContext* context);
  void disconnect();

 private:
  // Signal handlers, on the GTK thread.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, PageAllowances* self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        PageAllowances* self);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                  PageAllowances* self);

  const PageTrust& _trust;
  WebKitWebView* _view = nullptr;        // not owned
  WebKitWebContext* _context = nullptr;  // not owned
  WebKitWebsitePolicies* _server_policies = nullptr;
};

// The word the log uses for a kind of permission request ("notifications", "location", ...).
const char* permission_kind(WebKitPermissionRequest* request);

}  // namespace trovela::gtk
