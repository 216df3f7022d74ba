// The web view's answers to its events, one function per event, each taking the SDK's own
// event-argument interface: the window thread calls them from the handlers it registers, and
// the tests call them with doubles of the same interfaces. The decisions come from
// webview2_rules.h; these functions read the arguments and write the answer back.
#pragma once
#include <windows.h>

#include <WebView2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/win32/com_callback.h"
#include "shell/win32/webview2_rules.h"

namespace trovela::win32 {

// A string the SDK handed out (CoTaskMemAlloc'd), as UTF-8; empty when the call failed.
std::string take_string(HRESULT hr, LPWSTR text);

// The server given to trust_server: its https origin and the CA's text, as it was given.
struct TrustedServer {
  std::optional<Origin> origin;
  std::string ca_pem;
};

// NavigationStarting of the top document / FrameNavigationStarting: cancels what the rules
// refuse. True when the navigation goes on.
bool on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool frame);

// NewWindowRequested: never a second window; a user's link opens in place through navigate.
void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args,
                             const std::function<void(const std::string&)>& navigate);

// ScriptDialogOpening (the default dialogs are off). An untrusted page's dialog is answered at
// once: an alert closed, a confirm and a prompt not accepted, leaving a page allowed. A trusted
// page's dialog is deferred and put to the user through ask, which calls answer (true accepts)
// once the user has decided; the deferral is completed then.
using DialogAnswer = std::function<void(bool accepted)>;
using DialogAsker = std::function<void(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind,
                                       const std::string& message, DialogAnswer answer)>;
void on_script_dialog_opening(ICoreWebView2ScriptDialogOpeningEventArgs* args, bool trusted,
                              const DialogAsker& ask);

// Downloads cancelled, permission requests denied, basic-authentication requests cancelled,
// external URI schemes (ms-settings: and the like) never launched: none of them is a way out of
// the kiosk.
void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args);
void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args);
void on_basic_authentication_requested(ICoreWebView2BasicAuthenticationRequestedEventArgs* args);
void on_launching_external_uri_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args);

// ServerCertificateErrorDetected: ALWAYS_ALLOW for the trusted server's origin when its chain
// verifies against the stored CA (server_trust.h) for that host; CANCEL for everything else.
// Returns the action it set.
COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION on_server_certificate_error(
    ICoreWebView2ServerCertificateErrorDetectedEventArgs* args, const TrustedServer& server);

// NavigationCompleted of the top document at uri.
enum class LoadVerdict {
  loaded,
  cancelled,       // another navigation took its place, or the policy cancelled it
  awaiting_trust,  // a certificate status for the trusted server: its own event decides
  failed,          // an https page that did not load: the offline page is shown
  failed_quietly,  // a failure of something else (a local page): nothing more to show
};
LoadVerdict on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args,
                                    const std::string& uri, const std::optional<Origin>& server);

// ProcessFailed: which process, and the pause before it is brought back (nothing: the bound is
// passed, or the failure needs nothing from the shell).
struct ProcessFailure {
  ProcessKind kind = ProcessKind::other;
  std::optional<std::chrono::milliseconds> pause;
};
ProcessFailure on_process_failed(ICoreWebView2ProcessFailedEventArgs* args,
                                 ProcessRecovery& recovery,
                                 std::chrono::steady_clock::time_point now);

// WebMessageReceived of the top document: the bridge's checks of its source and its text.
BridgeDecision on_web_message_received(ICoreWebView2WebMessageReceivedEventArgs* args,
                                       const std::optional<Origin>& server,
                                       const std::string& secret,
                                       const std::vector<std::string>& operations);

}  // namespace trovela::win32
