// The web view's event answers against doubles that implement the SDK's own event-argument
// interfaces (from its WebView2.h, so an interface that changes fails this build): what each
// answer writes back into the event, for the navigation policy, new windows, dialogs,
// downloads, permissions, authentication, external schemes, the certificate decision, failed
// loads, failed processes and the bridge's messages.
#include "shell/win32/webview2_events.h"

// COM interfaces have no virtual destructor (Release ends an object), and the doubles below
// implement them.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text_windows.h"
#include "support/com_double.h"

namespace trovela::win32 {
namespace {

using namespace std::chrono_literals;

// The COM base supplies QueryInterface, AddRef and Release for one interface id, so a double built
// on it writes out just the event's own methods. PermissionRequested needs two interface ids and
// therefore does without it.
template <typename Interface, const IID* Id>
using Double = test::ComDouble<Interface, Id>;
using test::co_string;

// Stands in for the event that the runtime raises before a document or frame loads. It starts out
// not cancelled, so a refusal shows only if on_navigation_starting calls put_Cancel.
class NavigationStarting final : public Double<ICoreWebView2NavigationStartingEventArgs,
                                               &IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationStarting(std::string uri) : _uri(std::move(uri)) {}
  // By COM convention the caller owns the returned string and frees it with CoTaskMemFree, so a
  // getter hands out a string made for that call and keeps its member to itself.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(_uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  // Unused parts of the interface fail with E_NOTIMPL instead of giving made-up data, so an answer
  // that starts to depend on them gets an error here and needs a fuller double.
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }
  // Public so that a test can read back what the answer wrote, without going through the COM
  // getter.
  BOOL cancel = FALSE;

 private:
  std::string _uri;
};

// Each row runs against a new event, so a Cancel left by one address can't carry over to the next.
TEST(WebViewEvents, NavigationsGoOnlyWhereTheAllowListSays) {
  struct Row {
    const char* uri;
    // Picks the rule set: about:blank is cancelled for the top document and allowed in a frame,
    // which is why it has two rows with opposite results.
    bool frame;
    bool cancelled;
  };
  const Row rows[] = {
      {"https://192.168.77.20/app", false, false},
      {"https://ui.trovela.example/setup.html", false, false},
      {"file:///C:/Windows/win.ini", false, true},
      {"http://192.168.77.20/", false, true},
      {"ms-settings:network", false, true},
      {"about:blank", false, true},
      {"about:blank", true, false},
      {"javascript:alert(1)", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    NavigationStarting args(row.uri);
    EXPECT_EQ(on_navigation_starting(&args, row.frame), !row.cancelled);
    // BOOL is an integer in which any nonzero value means true, so it is turned into a bool before
    // the comparison.
    EXPECT_EQ(args.cancel != FALSE, row.cancelled);
  }
}

// Stands in for a page's request for another window, such as window.open or a link with a target.
// The by_user flag comes back through get_IsUserInitiated and separates a click from a script's
// popup.
class NewWindowRequested final : public Double<ICoreWebView2NewWindowRequestedEventArgs,
                                               &IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowRequested(std::string uri, bool by_user) : _uri(std::move(uri)), _by_user(by_user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(_uri);
    return S_OK;
  }
  // The tested policy doesn't supply a window for the page, so both NewWindow accessors fail. An
  // answer that tried to hand one over would get the error.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = _by_user ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return E_NOTIMPL;
  }
  // While this stays FALSE the runtime opens a window of its own, so the answer has to set it even
  // for addresses that it drops.
  BOOL handled = FALSE;

 private:
  std::string _uri;
  bool _by_user;
};

// Two questions are kept apart: whether a second window opens, which is no in each row, and
// whether the address loads in the present view, which takes both a user's action and an allowed
// address.
TEST(WebViewEvents, NewWindowsNeverOpenAndAUsersLinkOpensInPlace) {
  struct Row {
    const char* uri;
    bool by_user;
    // Row 1 is the one that navigates. Row 2 has an equally good https address but no user action,
    // and rows 3 and 4 have the user action but a scheme that is refused.
    bool opened_in_place;
  };
  const Row rows[] = {
      {"https://192.168.77.20/help", true, true},
      {"https://192.168.77.20/popup", false, false},
      {"file:///C:/", true, false},
      {"ms-settings:", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    NewWindowRequested args(row.uri, row.by_user);
    // A list instead of a flag, so that navigating twice or to an altered address fails the
    // comparison as well.
    std::vector<std::string> navigated;
    on_new_window_requested(&args, [&](const std::string& uri) { navigated.push_back(uri); });
    EXPECT_TRUE(args.handled) << "a second window would open";
    EXPECT_EQ(navigated,
              row.opened_in_place ? std::vector<std::string>{row.uri} : std::vector<std::string>{});
  }
}

// Counts the calls instead of noting one, so the tests can tell a deferral still open (0) from one
// completed exactly once (1).
class Deferral final : public Double<ICoreWebView2Deferral, &IID_ICoreWebView2Deferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    ++completed;
    return S_OK;
  }
  int completed = 0;
};

// Stands in for a page's alert, confirm, prompt or beforeunload dialog. A dialog for which Accept
// isn't called counts as dismissed, so there is no method for saying no: the answer just leaves
// accepted false.
class ScriptDialogOpening final : public Double<ICoreWebView2ScriptDialogOpeningEventArgs,
                                                &IID_ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  explicit ScriptDialogOpening(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind) : _kind(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string("https://192.168.77.20/");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* kind) override {
    *kind = _kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* message) override {
    *message = co_string("Delete the sale?");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Accept() override {
    accepted = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* text) override {
    *text = co_string("");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR* text) override {
    *text = co_string("");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR) override { return S_OK; }
  // The caller receives a reference that it must release, hence the AddRef before the pointer is
  // handed out. The deferral is a member, so a pointer to it is good only while this event object
  // exists.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    deferral.AddRef();
    *out = &deferral;
    return S_OK;
  }
  bool accepted = false;
  Deferral deferral;

 private:
  COREWEBVIEW2_SCRIPT_DIALOG_KIND _kind;
};

// Covers three ways through on_script_dialog_opening: an untrusted page is answered without the
// asker, a trusted one is answered during the call, and a trusted one is answered after the call
// has returned.
TEST(WebViewEvents, UntrustedDialogsAreAnsweredAtOnceAndTrustedOnesGoToTheUser) {
  int asked = 0;
  // Answers yes before it returns, so the outcome can be checked right after
  // on_script_dialog_opening. The count shows whether the user was bothered at all, and the text
  // check shows that the page's message reaches the asker unchanged.
  const DialogAsker user_says_yes = [&](COREWEBVIEW2_SCRIPT_DIALOG_KIND, const std::string& text,
                                        const DialogAnswer& answer) {
    ++asked;
    EXPECT_EQ(text, "Delete the sale?");
    answer(true);
  };
  // From an untrusted page these three kinds end without Accept: a confirm reads as no and a
  // prompt as cancelled, although the asker at hand would have said yes.
  for (const auto kind :
       {COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT,
        COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT}) {
    ScriptDialogOpening untrusted(kind);
    on_script_dialog_opening(&untrusted, false, user_says_yes);
    EXPECT_FALSE(untrusted.accepted) << "kind " << kind;
  }
  // For beforeunload the default turns round: accepting means leaving the page, so dismissing it
  // like the other kinds would let the page keep the user where they are.
  ScriptDialogOpening leaving(COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD);
  on_script_dialog_opening(&leaving, false, user_says_yes);
  EXPECT_TRUE(leaving.accepted) << "an untrusted page may not hold the window on itself";
  // Four untrusted dialogs have passed by now, and the count is still zero although each call was
  // given an asker.
  EXPECT_EQ(asked, 0);

  ScriptDialogOpening trusted(COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM);
  on_script_dialog_opening(&trusted, true, user_says_yes);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(trusted.accepted);
  // Exactly one completion: none would leave the page's script waiting, and a second would mean
  // that the answer ran its ending twice.
  EXPECT_EQ(trusted.deferral.completed, 1);

  // The page waits while the user decides: the deferral is completed by the answer alone.
  ScriptDialogOpening declined(COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM);
  DialogAnswer later;
  // This asker only stores the answer and returns, as a real dialog does that stays open while the
  // message loop runs on. The answer therefore has to keep what it needs beyond this call.
  on_script_dialog_opening(&declined, true,
                           [&](COREWEBVIEW2_SCRIPT_DIALOG_KIND, const std::string&,
                               DialogAnswer answer) { later = std::move(answer); });
  EXPECT_EQ(declined.deferral.completed, 0) << "completed before the user decided";
  // Calling an empty std::function throws, so the test stops here if the asker wasn't given an
  // answer to keep.
  ASSERT_TRUE(later);
  later(false);
  EXPECT_FALSE(declined.accepted);
  // Saying no completes the deferral just as yes does. The only difference is that Accept wasn't
  // called.
  EXPECT_EQ(declined.deferral.completed, 1);
  later = nullptr;  // lets go of the event before it ends
}

// Cancel and Handled are independent: the first stops the transfer, the second keeps the runtime
// from showing its own download interface. Both start FALSE, so each must be written by the
// answer.
class DownloadStarting final : public Double<ICoreWebView2DownloadStartingEventArgs,
                                             &IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    *path = co_string("C:\\Users\\till\\Downloads\\x.exe");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
};

// Both argument interfaces of a permission request: the second carries Handled.
class PermissionRequested final : public ICoreWebView2PermissionRequestedEventArgs2 {
 public:
  // One pointer serves all three ids, because the second arguments interface derives from the
  // first, which derives from IUnknown, in a single line of inheritance. Without the entry for the
  // second id, code that asks for it to reach put_Handled would get E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_ICoreWebView2PermissionRequestedEventArgs2 ||
        iid == IID_ICoreWebView2PermissionRequestedEventArgs || iid == IID_IUnknown) {
      *out = static_cast<ICoreWebView2PermissionRequestedEventArgs2*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so references don't control its lifetime. The fixed
  // results stay above zero and nothing is deleted, which is also why QueryInterface can skip
  // AddRef here.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string("https://192.168.77.20/");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = COREWEBVIEW2_PERMISSION_KIND_CAMERA;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* value) override {
    *value = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  // DEFAULT leaves the decision to the runtime, which may ask the user. Starting from it means
  // that the test sees a denial only if the answer wrote one.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  BOOL handled = FALSE;
};

// Refusing isn't enough for either event: the runtime's own interface must be suppressed too, so
// each is checked for the refusal and for Handled.
TEST(WebViewEvents, DownloadsArePermissionsDeniedAndNothingPromptsTheUser) {
  DownloadStarting download;
  on_download_starting(&download);
  EXPECT_TRUE(download.cancel);
  EXPECT_TRUE(download.handled) << "the runtime's download bar would show";
  PermissionRequested permission;
  on_permission_requested(&permission);
  EXPECT_EQ(permission.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
  EXPECT_TRUE(permission.handled) << "the runtime's prompt would show";
}

// Gives out nothing but the PEM text. Subject, issuer, dates and serial number all fail, so a
// decision can't rest on those getters and has to be worked out from the encoded certificate
// itself.
class Certificate final : public Double<ICoreWebView2Certificate, &IID_ICoreWebView2Certificate> {
 public:
  explicit Certificate(std::string pem) : _pem(std::move(pem)) {}
  HRESULT STDMETHODCALLTYPE get_Subject(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Issuer(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ValidFrom(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ValidTo(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DerEncodedSerialNumber(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DisplayName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ToPemEncoding(LPWSTR* pem) override {
    *pem = co_string(_pem);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_PemEncodedIssuerCertificateChain(ICoreWebView2StringCollection** chain) override {
    *chain = nullptr;
    return E_NOTIMPL;  // the chain is optional: the stored CA is the issuer
  }

 private:
  std::string _pem;
};

// Stands in for the event raised when the runtime itself doesn't accept a server's certificate. It
// ties one request address to one certificate, the two facts that on_server_certificate_error
// judges together.
class CertificateError final
    : public Double<ICoreWebView2ServerCertificateErrorDetectedEventArgs,
                    &IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs> {
 public:
  CertificateError(std::string uri, std::string pem) : _uri(std::move(uri)), _certificate(pem) {}
  HRESULT STDMETHODCALLTYPE get_ErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    *status = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestUri(LPWSTR* uri) override {
    *uri = co_string(_uri);
    return S_OK;
  }
  // The certificate belongs to this event object, and the caller gets a counted reference to
  // release, as with the dialog's deferral.
  HRESULT STDMETHODCALLTYPE get_ServerCertificate(ICoreWebView2Certificate** out) override {
    _certificate.AddRef();
    *out = &_certificate;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION* out) override {
    *out = action;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION value) override {
    action = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  // DEFAULT is neither of the two results that the test accepts, so an answer that returned
  // without calling put_Action would fail the allowed row and the refused rows alike.
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action =
      COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;

 private:
  std::string _uri;
  Certificate _certificate;
};

// Reads the test certificate called name from the TROVELA_TRUST_CERTIFICATES folder, in binary
// mode so that the PEM's line endings arrive as stored. A file that can't be opened gives an empty
// string, not an error.
std::string certificate(const std::string& name) {
  std::ifstream in(std::string(TROVELA_TRUST_CERTIFICATES) + "/" + name + ".pem", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WebViewEvents, TheCertificateOfTheTrustedServerAloneIsAllowed) {
  // Trust is a pair: the origin, here https on port 443 because no port is given, and the CA that
  // must have issued the server's certificate.
  const TrustedServer server{server_origin("192.168.77.20"), certificate("trovela-test-ca")};
  struct Row {
    const char* what;
    const char* uri;
    const char* certificate;
    bool allowed;
  };
  // Each refused row differs from the first in one respect: the host, the port (8443 instead of
  // 443), the issuing CA or the validity period. A check that was dropped from the decision
  // therefore turns exactly its own row red.
  const Row rows[] = {
      {"the trusted server", "https://192.168.77.20/app", "server-ip", true},
      {"another host", "https://192.168.77.21/app", "server-ip", false},
      {"another port of the server", "https://192.168.77.20:8443/", "server-ip", false},
      {"another CA", "https://192.168.77.20/app", "server-other-ca", false},
      {"an expired certificate", "https://192.168.77.20/app", "server-expired", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CertificateError args(row.uri, certificate(row.certificate));
    const auto action = on_server_certificate_error(&args, server);
    // The decision is both returned and written into the event. They must match, since the caller
    // acts on the first and the runtime on the second.
    EXPECT_EQ(action, args.action);
    EXPECT_EQ(args.action, row.allowed ? COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW
                                       : COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
  }
  // Before trust_server nothing is allowed.
  CertificateError early("https://192.168.77.20/app", certificate("server-ip"));
  // The same address and certificate as the allowed row, but with a default-constructed
  // TrustedServer. With no server to match, the answer must still write CANCEL and not leave the
  // event at its default.
  on_server_certificate_error(&early, TrustedServer{});
  EXPECT_EQ(early.action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
}

using test::NavigationCompleted;

// A certificate problem can be reported twice, by the failed navigation and by the certificate
// error event. For the trusted server the navigation's verdict is awaiting_trust instead of
// failed, so that the certificate event can settle the matter.
TEST(WebViewEvents, ACertificateStatusOfTheTrustedServerWaitsForItsOwnEvent) {
  const auto server = server_origin("192.168.77.20");
  struct Row {
    const char* what;
    bool success;
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    // Passed to on_navigation_completed separately, since the arguments double is built from
    // success and status alone. The address decides the verdict as much as the status does.
    const char* uri;
    LoadVerdict verdict;
  };
  const Row rows[] = {
      {"loaded", true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, "https://192.168.77.20/",
       LoadVerdict::loaded},
      {"replaced", false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED,
       "https://192.168.77.20/", LoadVerdict::cancelled},
      {"the trusted server's certificate", false,
       COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID, "https://192.168.77.20/",
       LoadVerdict::awaiting_trust},
      {"another host's certificate", false, COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID,
       "https://192.168.77.21/", LoadVerdict::failed},
      {"the server gone", false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT,
       "https://192.168.77.20/", LoadVerdict::failed},
      {"a local page", false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED,
       "https://ui.trovela.example/setup.html", LoadVerdict::failed_quietly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NavigationCompleted args(row.success, row.status);
    EXPECT_EQ(on_navigation_completed(&args, row.uri, server), row.verdict);
  }
}

// Carries nothing but the kind of process that failed, from which on_process_failed works out the
// ProcessKind and whether to try a recovery.
class ProcessFailed final
    : public Double<ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : _kind(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = _kind;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND _kind;
};

// One recovery object and one fixed time serve all the calls, so the failures add up inside a
// single window. The order of the lines matters, because each call can use up one of the tries for
// its kind.
TEST(WebViewEvents, FailedProcessesAreBroughtBackByKindWithinTheirBound) {
  ProcessRecovery recovery;
  const auto now = std::chrono::steady_clock::now();
  ProcessFailed browser(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  ProcessFailed render(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  ProcessFailed utility(COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED);
  EXPECT_EQ(on_process_failed(&browser, recovery, now).kind, ProcessKind::browser);
  // This is already the first try for the render process, which the loop below has to allow for.
  EXPECT_EQ(on_process_failed(&render, recovery, now).kind, ProcessKind::render);
  EXPECT_FALSE(on_process_failed(&utility, recovery, now).pause) << "it comes back by itself";
  // Starts at 1 because of the render failure above. With kMaxRecoveries as N, the loop adds N - 1
  // tries, reaching N in all, and the next render failure gets no pause.
  for (int i = 1; i < ProcessRecovery::kMaxRecoveries; ++i) {
    EXPECT_TRUE(on_process_failed(&render, recovery, now).pause);
  }
  EXPECT_FALSE(on_process_failed(&render, recovery, now).pause) << "past the bound";
  // This is the browser's second failure. It still gets a pause after the render tries have run
  // out, so the counts are kept per kind.
  EXPECT_TRUE(on_process_failed(&browser, recovery, now).pause) << "a bound of its own";
}

// Stands in for a message that a page posted to the host. The source is the sender's address as
// the runtime reports it, so unlike the text it isn't something the page can fill in.
class WebMessageReceived final : public Double<ICoreWebView2WebMessageReceivedEventArgs,
                                               &IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // No text (nullopt) stands for a page that posted something other than a string.
  WebMessageReceived(std::string source, std::optional<std::string> text)
      : _source(std::move(source)), _text(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_string(_source);
    return S_OK;
  }
  // Gives the same fixed object whatever text was set, so an answer that read the JSON form
  // instead of the string would not find the operation.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = co_string("{}");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (!_text) {
      *text = nullptr;
      return E_INVALIDARG;  // the page posted an object, not a string
    }
    *text = co_string(*_text);
    return S_OK;
  }

 private:
  std::string _source;
  std::optional<std::string> _text;
};

// The same call gets different decisions depending on where it came from and whether it carries
// the secret. The rules for each combination are tested in webview2_rules_test.cpp; here it
// matters that the source and text reach them from the event.
TEST(WebViewEvents, BridgeMessagesAreCheckedByTheirSourceAndSecret) {
  const auto server = server_origin("192.168.77.20");
  const std::vector<std::string> operations = {"get_setup_state", "close"};
  const std::string secret = "0123456789abcdef";
  WebMessageReceived from_setup("https://ui.trovela.example/setup.html",
                                R"({"id":"a","op":"get_setup_state"})");
  const auto setup = on_web_message_received(&from_setup, server, secret, operations);
  ASSERT_TRUE(std::holds_alternative<BridgeAsk>(setup));
  EXPECT_EQ(std::get<BridgeAsk>(setup).operation, "get_setup_state");

  // An operation that exists, sent from an origin that is neither local nor the trusted server,
  // and without the secret. The denial still carries the id, because the page can match an answer
  // to its waiting call only by that.
  WebMessageReceived from_elsewhere("https://evil.example/", R"({"id":"b","op":"close"})");
  const auto elsewhere = on_web_message_received(&from_elsewhere, server, secret, operations);
  ASSERT_TRUE(std::holds_alternative<BridgeDenial>(elsewhere));
  EXPECT_EQ(std::get<BridgeDenial>(elsewhere).id, "b") << "the page's Promise is rejected";

  // The same foreign origin and operation as before, now with the right secret added, and the
  // result turns from a denial into a call. The raw string is split in two so that the secret's
  // value can be joined in between.
  WebMessageReceived bar_elsewhere("https://evil.example/",
                                   R"({"id":"c","op":"close","secret":")" + secret + R"("})");
  EXPECT_TRUE(std::holds_alternative<BridgeAsk>(
      on_web_message_received(&bar_elsewhere, server, secret, operations)));

  // The source is one that was accepted above, so the denial here comes from the failed
  // TryGetWebMessageAsString and not from the origin.
  WebMessageReceived not_text("https://ui.trovela.example/setup.html", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<BridgeDenial>(
      on_web_message_received(&not_text, server, secret, operations)));
}

}  // namespace
}  // namespace trovela::win32
