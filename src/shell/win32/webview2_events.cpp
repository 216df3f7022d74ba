// The web view's event answers.
#include "shell/win32/webview2_events.h"

#include "platform/log.h"
#include "platform/text_windows.h"
#include "shell/win32/server_trust.h"

namespace trovela::win32 {
namespace {

// Answers the web view's events: each handler reads the SDK's event arguments, asks the rules or
// the certificate check for a decision, and writes it back before returning, except that a trusted
// page's dialog is answered later through a deferral. Strings the SDK hands out pass through
// take_string, which frees them. Nothing is kept here between events; the trusted server, the
// secret and the recovery counts come in as parameters. Navigation completion and the certificate
// event work as a pair: the first reports awaiting_trust, and the second settles it.
template <typename Args>
std::string uri_of(Args* args) {
  LPWSTR uri = nullptr;
  const HRESULT hr = args->get_Uri(&uri);
  return take_string(hr, uri);
}

// Sorts out the statuses that on_navigation_completed may turn into awaiting_trust. A status
// missing from this list counts as an ordinary load failure, even for the trusted server.
bool is_certificate_status(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return true;
    default:
      return false;
  }
}

// A renderer that hangs and one that exits share a kind, and so share one count in
// ProcessRecovery. Kinds not named here become other, for which on_process_failed plans no
// recovery.
ProcessKind kind_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return ProcessKind::render;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      return ProcessKind::frame;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED:
      return ProcessKind::gpu;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return ProcessKind::browser;
    default:
      return ProcessKind::other;
  }
}

}  // namespace

// Takes over the memory whatever hr says, so a caller must not use or free the pointer afterwards.
// A failed call and an empty string look the same in the result; a caller that needs the
// difference must look at hr itself, as on_web_message_received does.
std::string take_string(HRESULT hr, LPWSTR text) {
  std::string out;
  if (SUCCEEDED(hr) && text != nullptr) out = win::narrow(text);
  if (text != nullptr) CoTaskMemFree(text);
  return out;
}

bool on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args, bool frame) {
  const std::string uri = uri_of(args);
  // An address that could not be read is empty here, which neither rule accepts, so the navigation
  // is cancelled rather than let through.
  const bool allowed = frame ? frame_navigation_allowed(uri) : top_navigation_allowed(uri);
  if (!allowed) {
    args->put_Cancel(TRUE);
    log_line(std::string("[App] ") + (frame ? "frame" : "page") + " navigation refused: " + uri);
  }
  return allowed;
}

void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args,
                             const std::function<void(const std::string&)>& navigate) {
  // Set before the decision, so that the runtime opens no window of its own on either path below.
  args->put_Handled(TRUE);
  BOOL by_user = FALSE;
  // A failed query counts as not started by the user, which makes may_open_in_place refuse.
  if (FAILED(args->get_IsUserInitiated(&by_user))) by_user = FALSE;
  const std::string uri = uri_of(args);
  if (may_open_in_place(uri, by_user != FALSE)) {
    navigate(uri);
    return;
  }
  log_line("[App] new window refused: " + uri);
}

void on_script_dialog_opening(ICoreWebView2ScriptDialogOpeningEventArgs* args, bool trusted,
                              const DialogAsker& ask) {
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  args->get_Kind(&kind);
  if (!trusted) {
    // An answer without Accept is "cancel"; leaving the page is allowed, so the page cannot
    // hold the kiosk on itself.
    if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD) args->Accept();
    log_line("[App] dialog of an untrusted page dismissed: " + uri_of(args));
    return;
  }
  LPWSTR message = nullptr;
  const HRESULT hr = args->get_Message(&message);
  const std::string text = take_string(hr, message);
  // The page waits for the answer; the runtime's call returns at once.
  ComRef<ICoreWebView2Deferral> deferral;
  // If no deferral can be had, the empty reference makes the answer below skip Complete.
  if (FAILED(args->GetDeferral(deferral.put()))) deferral.reset();
  // Gives held a reference of its own to adopt, so that the arguments are still alive when the
  // user answers, long after this handler has returned.
  args->AddRef();
  const auto held = ComRef<ICoreWebView2ScriptDialogOpeningEventArgs>::adopt(args);
  // Accept has to come before Complete, because Complete ends the page's wait with whatever answer
  // stands by then. A refusal is simply Complete without Accept.
  ask(kind, text, [held, deferral](bool accepted) {
    if (accepted) held->Accept();
    if (deferral) deferral->Complete();
  });
}

void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  args->put_Cancel(TRUE);
  args->put_Handled(TRUE);
  log_line("[App] download refused");
}

void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
  // The denial is set through the base interface first, so it holds even on a runtime without the
  // second interface queried below.
  args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
  ICoreWebView2PermissionRequestedEventArgs2* second = nullptr;
  if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2PermissionRequestedEventArgs2,
                                     reinterpret_cast<void**>(&second)))) {
    second->put_Handled(TRUE);  // no prompt of the runtime's own either
    second->Release();
  }
  log_line("[App] permission request denied: " + uri_of(args));
}

void on_basic_authentication_requested(ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
  args->put_Cancel(TRUE);
  log_line("[App] authentication request refused: " + uri_of(args));
}

void on_launching_external_uri_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
  args->put_Cancel(TRUE);
  log_line("[App] external program refused: " + uri_of(args));
}

COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION on_server_certificate_error(
    ICoreWebView2ServerCertificateErrorDetectedEventArgs* args, const TrustedServer& server) {
  // Each outcome leaves through here, so the returned action is the one the runtime was given. The
  // reason is logged for refusals only, which is why the allowing call passes an empty one.
  auto decide = [&](COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action, const std::string& why) {
    args->put_Action(action);
    if (action != COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW) {
      log_error("[SSL] ❌ " + why);
    }
    return action;
  };
  LPWSTR raw_uri = nullptr;
  const HRESULT uri_hr = args->get_RequestUri(&raw_uri);
  const std::string uri = take_string(uri_hr, raw_uri);
  const auto origin = parse_origin(uri);
  // Another origin is refused before its certificate is even read, and so is any origin while no
  // server or no CA text has been set.
  if (!origin || !server.origin || !(*origin == *server.origin) || server.ca_pem.empty()) {
    return decide(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL,
                  "certificate refused for " + uri + ": not the trusted server");
  }
  ICoreWebView2Certificate* certificate = nullptr;
  if (FAILED(args->get_ServerCertificate(&certificate)) || certificate == nullptr) {
    return decide(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL,
                  "certificate refused for " + uri + ": none was given");
  }
  LPWSTR raw_pem = nullptr;
  const HRESULT pem_hr = certificate->ToPemEncoding(&raw_pem);
  const std::string leaf = take_string(pem_hr, raw_pem);
  std::vector<std::string> issuers;
  ICoreWebView2StringCollection* chain = nullptr;
  if (SUCCEEDED(certificate->get_PemEncodedIssuerCertificateChain(&chain)) && chain != nullptr) {
    // Starts at zero so that a failed get_Count leaves the loop with nothing to do.
    UINT count = 0;
    chain->get_Count(&count);
    for (UINT i = 0; i < count; ++i) {
      LPWSTR raw = nullptr;
      const HRESULT hr = chain->GetValueAtIndex(i, &raw);
      // An issuer that cannot be read keeps its place in the list as an empty string.
      issuers.push_back(take_string(hr, raw));
    }
    chain->Release();
  }
  // Everything needed has been copied into strings by now, so the returns below have nothing left
  // to release.
  certificate->Release();
  // The host as the address names it, without the brackets of an IPv6 literal.
  std::string host = origin->host;
  // For example "[::1]" has five characters, and the three from index 1 give "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const auto verdict = verify_server_certificate(leaf, issuers, server.ca_pem, host);
  if (!verdict) {
    return decide(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL,
                  "certificate refused for " + uri + ": " + verdict.error());
  }
  return decide(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW, "");
}

LoadVerdict on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args,
                                    const std::string& uri, const std::optional<Origin>& server) {
  BOOL success = FALSE;
  if (SUCCEEDED(args->get_IsSuccess(&success)) && success) return LoadVerdict::loaded;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  args->get_WebErrorStatus(&status);
  // Tested before the other failures, so that a navigation on_navigation_starting refused, or one
  // replaced by another, does not bring up the offline page.
  if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return LoadVerdict::cancelled;
  const auto origin = parse_origin(uri);
  // The certificate's own event comes after this one and decides; the offline page would
  // replace the very page it is about to allow.
  if (is_certificate_status(status) && origin && server && *origin == *server) {
    return LoadVerdict::awaiting_trust;
  }
  // The shell's own pages are served over https too, so their hosts are excluded by name.
  // Otherwise an offline page that failed to load would itself call for the offline page.
  if (origin && origin->scheme == "https" && origin->host != kLocalPagesHost &&
      origin->host != kShellPagesHost) {
    log_error("[App] ❌ load failed (" + std::to_string(static_cast<int>(status)) + "): " + uri);
    return LoadVerdict::failed;
  }
  return LoadVerdict::failed_quietly;
}

ProcessFailure on_process_failed(ICoreWebView2ProcessFailedEventArgs* args,
                                 ProcessRecovery& recovery,
                                 std::chrono::steady_clock::time_point now) {
  // If the kind cannot be read, this start value maps to other and no recovery is planned.
  COREWEBVIEW2_PROCESS_FAILED_KIND raw = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  args->get_ProcessFailedKind(&raw);
  ProcessFailure failure;
  failure.kind = kind_of(raw);
  // Utility and other helper processes come back by themselves.
  if (failure.kind == ProcessKind::other) return failure;
  // next() also records the attempt, so it must be called once per failure. An empty pause means
  // the bound is passed here, while for other it means there is nothing to do; the kind tells them
  // apart.
  failure.pause = recovery.next(failure.kind, now);
  if (!failure.pause) {
    log_error("[App] ❌ the web view's processes keep failing; no more attempts");
  }
  return failure;
}

BridgeDecision on_web_message_received(ICoreWebView2WebMessageReceivedEventArgs* args,
                                       const std::optional<Origin>& server,
                                       const std::string& secret,
                                       const std::vector<std::string>& operations) {
  LPWSTR raw_source = nullptr;
  const HRESULT source_hr = args->get_Source(&raw_source);
  const std::string source = take_string(source_hr, raw_source);
  LPWSTR raw_text = nullptr;
  const HRESULT text_hr = args->TryGetWebMessageAsString(&raw_text);
  // The call fails when the page posted something other than a string, such as an object. No id
  // has been read then, so the denial carries none.
  if (FAILED(text_hr)) {
    // Called only to free whatever was handed out; the result is dropped.
    take_string(text_hr, raw_text);
    return BridgeDenial{std::nullopt, "malformed bridge request"};
  }
  const std::string text = take_string(text_hr, raw_text);
  BridgeDecision decision =
      check_bridge_message(text, sender_of(source, server), secret, operations);
  // The log gets the source and the reason but not the message text, which may carry the secret.
  if (const auto* denial = std::get_if<BridgeDenial>(&decision)) {
    log_line("[App] bridge request from " + source + " refused: " + denial->reason);
  }
  return decision;
}

}  // namespace trovela::win32
