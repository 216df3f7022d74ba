// The WebView2 view. Everything here runs on the window thread: the runtime calls its handlers
// through the window's message loop, and the shell hands in its operations through the queue.
// Other threads (a bridge call, a pause before a recovery) come back through the queue with a
// weak reference, and find the view gone or closed when the window has ended meanwhile.
#include "shell/win32/webview2_view.h"

#include <windows.h>

#include <bcrypt.h>
#include <shlwapi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/detached_thread.h"
#include "platform/log.h"
#include "platform/text_windows.h"
#include "shell/offline_page.h"
#include "shell/win32/com_callback.h"
#include "shell/win32/webview2_events.h"
#include "shell/win32/webview2_options.h"
#include "shell/win32/webview2_rules.h"
#include "shell/win32/webview2_scripts.h"
#include "shell/win32/win32_shell.h"
#include "shell/win32/window_style.h"

namespace trovela::win32 {
namespace {

using namespace std::chrono_literals;

// How long a certificate failure of the trusted server waits for the certificate's own event.
constexpr auto kTrustDecisionWait = 5s;

// A COM callback only lends its interface pointer for the length of the call. The AddRef here
// takes a reference of its own, which adopt then hands to the ComRef, so the object outlives the
// handler. Without it the ComRef would release a reference it never had. A null pointer gives an
// empty ComRef.
template <typename Interface>
ComRef<Interface> retain(Interface* p) {
  if (p != nullptr) p->AddRef();
  return ComRef<Interface>::adopt(p);
}

std::string hresult_text(HRESULT hr) { return win::error_text(static_cast<DWORD>(hr)); }

bool has_scheme(const std::string& url) {
  const auto colon = url.find(':');
  // "C:\..." is a drive letter, not a scheme.
  return colon != std::string::npos && colon > 1 && url.find_first_of("/\\") > colon;
}

// Control runs in a chain of asynchronous steps: start, create_environment, environment_ready,
// controller_ready, became_ready. Until the last one, load keeps an address in _pending_url and
// evaluate keeps its scripts in _waiting; became_ready releases both. A lost browser process sends
// the view back to create_environment, so each step must also work a second time. Handlers and
// queued work hold weak references, and _closed makes them do nothing once the window is ending.
class WebView2View final : public WebContent, public std::enable_shared_from_this<WebView2View> {
 public:
  // Copies the settings and options but keeps the bridge by reference. No web view is made here:
  // weak_from_this gives an empty reference until a shared_ptr owns the object, so work that needs
  // it belongs in start or later.
  WebView2View(const WebContentContext& context, WebView2ViewOptions options)
      : _options(std::move(options)),
        _hwnd(context.window),
        _settings(context.settings),
        _bridge(context.bridge),
        _queue(context.queue),
        _debug(context.debug),
        _operations(context.bridge.operation_names()) {
    if (!has_scheme(_settings.url)) {
      _ui_folder = std::filesystem::path(win::widen(_settings.url)).parent_path();
    }
  }

  // Returns before anything is shown. The web view arrives later through handlers, and on_loaded
  // is called after the first navigation that completes without being cancelled or left waiting
  // for a certificate.
  void start(std::function<void()> on_loaded) override {
    _on_loaded = std::move(on_loaded);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means COM already runs on this thread in another mode, so it does not end
    // the start. S_FALSE, for a thread already initialised in the same mode, is no failure either.
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
      give_up("cannot start COM on the window thread: " + hresult_text(com));
      return;
    }
    // The first address is only stored here. became_ready navigates to it once the bootstrap's
    // registration has been answered.
    if (const auto first = local_address(_settings.url)) {
      _pending_url = *first;
    } else {
      _pending_url = _settings.url;
    }
    create_environment();
  }

  // Fills the window's whole client area. Before the controller exists there is nothing to size,
  // so an early call is dropped, and controller_ready calls this itself to catch up.
  void fit() override {
    if (!_controller) return;
    RECT client{};
    GetClientRect(_hwnd, &client);
    _controller->put_Bounds(client);
  }

  void focus() override {
    if (_controller) _controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  // Turns a path into a local page's address, checks the result against the top document's rule,
  // then navigates or stores it. Success means that the address was accepted, not that the page
  // loaded; how the load ended shows later in last_load_failed.
  void load(const std::string& url, const std::shared_ptr<Outcome>& done) override {
    std::string address = url;
    if (!has_scheme(url)) {
      const auto local = local_address(url);
      if (!local) {
        done->fail("not a page of the launcher's own folder: " + url);
        return;
      }
      address = *local;
    }
    // Checked after the path has been turned into an address, so local pages and web addresses
    // pass the same rule.
    if (!top_navigation_allowed(address)) {
      done->fail("only https addresses and the launcher's pages are shown: " + url);
      return;
    }
    if (!_ready) {
      // A single slot, not a queue: of several loads asked for before the web view is ready, the
      // last one wins, and it also replaces the first page of the settings.
      _pending_url = address;  // the first navigation waits for the bootstrap's registration
      done->succeed();
      return;
    }
    navigate(address);
    done->succeed();
  }

  // Settles done once the script has ended, with success or a reason. The script's value is not
  // passed on. If the runtime offers ICoreWebView2_21, a script that throws is reported as failed
  // with its message.
  void evaluate(const std::string& script, ScriptWorld world,
                const std::shared_ptr<Outcome>& done) override {
    // Also true while a lost browser process is being replaced, so scripts asked for in that time
    // wait for the new web view. They run in the order they came.
    if (!_ready) {
      // Queued until the web view stands; the caller's deadline still holds.
      _waiting.emplace_back([self = weak_from_this(), script, world, done] {
        if (const auto view = self.lock()) view->evaluate(script, world, done);
      });
      return;
    }
    // WebView2 has no isolated worlds: the launcher's scripts run in the page's world
    // (docs/windows.md, "The bar without an isolated world").
    (void)world;
    const std::wstring text = win::widen(script);
    // This newer call is preferred because its result tells a script that threw from one that
    // ended normally. The older ExecuteScript below reports S_OK for both.
    if (const auto with_result = _webview.query<ICoreWebView2_21>(IID_ICoreWebView2_21)) {
      const auto handler = make_callback<ICoreWebView2ExecuteScriptWithResultCompletedHandler>(
          IID_ICoreWebView2ExecuteScriptWithResultCompletedHandler,
          [done](HRESULT hr, ICoreWebView2ExecuteScriptResult* result) -> HRESULT {
            if (FAILED(hr) || result == nullptr) {
              done->fail("the script did not run: " + hresult_text(hr));
              return S_OK;
            }
            // Starts as FALSE, so a result that cannot be read counts as a script that threw, not
            // as a success.
            BOOL succeeded = FALSE;
            result->get_Succeeded(&succeeded);
            if (succeeded) {
              done->succeed();
              return S_OK;
            }
            std::string message = "the script threw";
            ComRef<ICoreWebView2ScriptException> exception;
            // The exception's text is an extra: if the object or its message cannot be had, the
            // failure is still reported with the plain text above.
            if (SUCCEEDED(result->get_Exception(exception.put())) && exception) {
              LPWSTR text_out = nullptr;
              const HRESULT got = exception->get_Message(&text_out);
              const std::string thrown = take_string(got, text_out);
              if (!thrown.empty()) message += ": " + thrown;
            }
            done->fail(message);
            return S_OK;
          });
      const HRESULT hr = with_result->ExecuteScriptWithResult(text.c_str(), handler.get());
      // A call refused at once does not run its handler, so the outcome is settled here. Otherwise
      // the handler settles it, and done gets one answer either way.
      if (FAILED(hr)) done->fail("the script did not run: " + hresult_text(hr));
      return;
    }
    const auto handler = make_callback<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [done](HRESULT hr, LPCWSTR) -> HRESULT {
          if (FAILED(hr)) {
            done->fail("the script did not run: " + hresult_text(hr));
          } else {
            done->succeed();
          }
          return S_OK;
        });
    const HRESULT hr = _webview->ExecuteScript(text.c_str(), handler.get());
    if (FAILED(hr)) done->fail("the script did not run: " + hresult_text(hr));
  }

  // Replaces the trusted server as a whole, so an origin is never paired with the certificate of
  // an earlier one. A host that cannot be read as an address is logged and leaves no trusted
  // origin, which also ends the trust in the server before it.
  void trust_server(const std::string& host, const ServerCa& ca) override {
    TrustedServer next;
    next.origin = server_origin(host);
    if (!next.origin) log_error("[SSL] ❌ not a server address: " + host);
    // The text the certificate step checked, never the file again: the file may be gone or
    // replaced since. An empty text trusts no certificate of the server.
    if (ca.pem.empty()) log_error("[SSL] ❌ the CA given for " + host + " holds no certificate");
    next.ca_pem = ca.pem;
    // Compared before _trusted is overwritten, since the old origin is gone after the move.
    const bool other_server = !(_trusted.origin == next.origin);
    _trusted = std::move(next);
    if (other_server) forget_certificate_allowances();
  }

  bool last_load_failed() const override { return _last_load_failed; }

  void set_reload_handler(std::function<void()> handler) override {
    _reload_handler = std::move(handler);
  }

  // The flag is set first, because closing the controller may still set off handlers, and these
  // must find the view closed. The controller is closed before its references are dropped: Close
  // is what shuts the web view down, whoever else still holds a reference.
  void close() override {
    _closed = true;
    _waiting.clear();
    if (_controller) _controller->Close();
    _webview.reset();
    _controller.reset();
    _environment.reset();
  }

 private:
  // A local page's file-system path as an address under the local pages' host.
  std::optional<std::string> local_address(const std::string& path) const {
    return local_page_address(_ui_folder.native(), win::widen(path));
  }

  // ---- Making the web view ------------------------------------------------------------------

  void create_environment() {
    // Also reached from a pause or from the browser's exit event, when the window may already have
    // ended.
    if (_closed) return;
    const auto self = weak_from_this();
    const auto handler = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [self](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
          const auto view = self.lock();
          if (!view || view->_closed) return S_OK;
          if (FAILED(hr) || environment == nullptr) {
            view->creation_failed("the web view's environment", hr);
          } else {
            view->environment_ready(environment);
          }
          return S_OK;
        });
    const auto options = make_environment_options();
    // Kept in a local so that the pointer passed below stays valid through the call. An empty
    // folder is passed as null, which lets WebView2 choose its default data folder.
    const std::wstring folder = _options.user_data_folder.native();
    const HRESULT hr = _options.loader->create_environment(
        folder.empty() ? nullptr : folder.c_str(), options.get(), handler.get());
    // A call that fails at once never calls its handler.
    if (FAILED(hr)) creation_failed("the web view's environment", hr);
  }

  // Registers for the browser's exit before the controller is asked for, so that process_failed
  // can rely on the event whenever ICoreWebView2Environment5 is there. The controller itself comes
  // later, in the handler below.
  void environment_ready(ICoreWebView2Environment* environment) {
    _environment = retain(environment);
    if (const auto fifth =
            _environment.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
      const auto self = weak_from_this();
      fifth->add_BrowserProcessExited(
          make_callback<ICoreWebView2BrowserProcessExitedEventHandler>(
              IID_ICoreWebView2BrowserProcessExitedEventHandler,
              [self](ICoreWebView2Environment*,
                     ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                if (const auto view = self.lock()) view->browser_process_exited();
                return S_OK;
              })
              .get(),
          &_browser_exited_token);
    }
    const auto self = weak_from_this();
    const auto handler = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [self](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
          const auto view = self.lock();
          if (!view || view->_closed) {
            // A controller that arrives after the window has ended has no owner here. It is closed
            // at once, so that its browser does not run on behind a closed window.
            if (controller != nullptr) controller->Close();
            return S_OK;
          }
          if (FAILED(hr) || controller == nullptr) {
            view->creation_failed("the web view", hr);
          } else {
            view->controller_ready(controller);
          }
          return S_OK;
        });
    const HRESULT hr = _environment->CreateCoreWebView2Controller(_hwnd, handler.get());
    if (FAILED(hr)) creation_failed("the web view", hr);
  }

  // A create call failed, at once or in its handler: tried again after a growing pause, within
  // the browser's bound; past it the user is told and the window ends.
  void creation_failed(const std::string& what, HRESULT hr) {
    log_error("[App] ❌ cannot create " + what + ": " + hresult_text(hr));
    // The next attempt builds everything from the environment up, even when only the controller
    // failed, so the old environment is let go first.
    _environment.reset();
    // Attempts are counted under the browser's kind in the same _recovery that process_failed
    // uses. An empty pause means that the bound is used up.
    const auto pause = _recovery.next(ProcessKind::browser, std::chrono::steady_clock::now());
    if (!pause) {
      give_up("Trovela cannot start its web view (" + hresult_text(hr) + ").");
      return;
    }
    later(*pause, [](WebView2View& view) { view.create_environment(); });
  }

  void give_up(const std::string& text) {
    log_error("[App] ❌ " + text);
    // Set before the message box, whose own loop keeps delivering messages: handlers and queued
    // work that run while the box is open find the view closed and do not start another attempt
    // behind it.
    _closed = true;
    MessageBoxW(_hwnd, win::widen(text).c_str(), L"Trovela", MB_OK | MB_ICONERROR);
    DestroyWindow(_hwnd);
  }

  // The order matters. Settings and handlers are in place before the first navigation, so the
  // first page is already subject to them, and the host mapping and the request filter exist
  // before a page can ask for their addresses. The bootstrap comes last, because its answer starts
  // the navigation.
  void controller_ready(ICoreWebView2Controller* controller) {
    _controller = retain(controller);
    if (FAILED(_controller->get_CoreWebView2(_webview.put())) || !_webview) {
      creation_failed("the web view", E_FAIL);
      return;
    }
    apply_settings();
    register_events();
    fit();
    _controller->put_IsVisible(TRUE);
    if (const auto third = _webview.query<ICoreWebView2_3>(IID_ICoreWebView2_3);
        third && !_ui_folder.empty()) {
      // Serves the folder's files under an https host, so local pages have a normal origin that
      // sender_of can recognise. DENY keeps pages of other origins from loading these files, even
      // as images or scripts.
      third->SetVirtualHostNameToFolderMapping(win::widen(kLocalPagesHost).c_str(),
                                               _ui_folder.c_str(),
                                               COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY);
    }
    // WebResourceRequested is raised only for addresses that match a registered filter. Without
    // this one serve_shell_page would not be called, and the offline page would be looked for on
    // the network.
    _webview->AddWebResourceRequestedFilter(
        (L"https://" + win::widen(kShellPagesHost) + L"/*").c_str(),
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    // The first navigation waits until the bootstrap is registered, so that the first
    // document has its bridge too.
    const auto self = weak_from_this();
    const auto registered =
        make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [self](HRESULT hr, LPCWSTR) -> HRESULT {
              const auto view = self.lock();
              if (!view || view->_closed) return S_OK;
              // A failed registration is logged and the view goes on: the page is then shown
              // without its bridge, rather than no page at all.
              if (FAILED(hr)) {
                log_error("[App] ❌ the bridge's script was not registered: " + hresult_text(hr));
              }
              view->became_ready();
              return S_OK;
            });
    const HRESULT hr = _webview->AddScriptToExecuteOnDocumentCreated(
        win::widen(bootstrap_script(_operations)).c_str(), registered.get());
    if (FAILED(hr)) {
      log_error("[App] ❌ the bridge's script was not registered: " + hresult_text(hr));
      // The handler does not run when the call itself fails, so the first navigation must be
      // started from here, or the window would stay empty.
      became_ready();
    }
  }

  // Ends the waiting, on the first start and again after a lost browser process. _ready must be
  // set before the stored scripts run, since evaluate would otherwise put them back in _waiting.
  void became_ready() {
    _ready = true;
    if (_recreated) {
      // After the browser process was lost: the page it showed, then the owner's reload hook.
      _recreated = false;
      _reload_pending = true;
      // A page asked for while the browser was being replaced goes before the one shown earlier.
      // With "A" on screen and a load of "B" during the pause, "B" opens; without that load, "A"
      // comes back.
      if (_pending_url.empty()) _pending_url = _shown_url;
    }
    // The slot is emptied before navigate runs, because navigate may fill it again.
    if (!_pending_url.empty()) navigate(std::exchange(_pending_url, {}));
    // The list is taken out before the loop, so a script that adds to _waiting while it runs
    // cannot change the vector being walked.
    for (auto& work : std::exchange(_waiting, {})) work();
  }

  // Options that came with later runtimes sit behind their own interfaces. Where a query finds
  // none, that option is skipped and the others still apply.
  void apply_settings() {
    ComRef<ICoreWebView2Settings> settings;
    if (SUCCEEDED(_webview->get_Settings(settings.put())) && settings) {
      settings->put_AreDevToolsEnabled(_debug ? TRUE : FALSE);
      settings->put_AreDefaultContextMenusEnabled(_debug ? TRUE : FALSE);
      // With the default dialogs off, alert, confirm and prompt raise ScriptDialogOpening instead,
      // which is how they reach ask_user.
      settings->put_AreDefaultScriptDialogsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
      // The bridge depends on this: the bootstrap's postMessage reaches web_message only while web
      // messages are enabled.
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_IsScriptEnabled(TRUE);
      // A failed load is answered by show_offline, so the browser's own error page would only
      // appear in between.
      settings->put_IsBuiltInErrorPageEnabled(FALSE);
      if (const auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
        // Takes away the browser's shortcuts as a group. The AcceleratorKeyPressed handler deals
        // with the keys that still get through.
        s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      }
      if (const auto s4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
        s4->put_IsPasswordAutosaveEnabled(FALSE);
        s4->put_IsGeneralAutofillEnabled(FALSE);
      }
      if (const auto s5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
        s5->put_IsPinchZoomEnabled(FALSE);
      }
      if (const auto s6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
        s6->put_IsSwipeNavigationEnabled(FALSE);
      }
      if (const auto s8 = settings.query<ICoreWebView2Settings8>(IID_ICoreWebView2Settings8)) {
        s8->put_IsReputationCheckingRequired(FALSE);
      }
    }
    if (const auto c2 = _controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
      // A colour that cannot be parsed falls back to RGB(0xf8, 0xfa, 0xfc). A COLORREF keeps red
      // in its lowest byte, here 0x00fcfaf8, while COREWEBVIEW2_COLOR takes alpha, red, green,
      // blue. The parts are therefore taken out one by one, giving {255, 248, 250, 252}.
      const COLORREF colour =
          parse_background_colour(_settings.background_color).value_or(RGB(0xf8, 0xfa, 0xfc));
      c2->put_DefaultBackgroundColor(
          COREWEBVIEW2_COLOR{255, GetRValue(colour), GetGValue(colour), GetBValue(colour)});
    }
    if (const auto c4 = _controller.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
      // Otherwise a file dropped on the window could be opened in place of the page.
      c4->put_AllowExternalDrop(FALSE);
    }
  }

  // ---- Events --------------------------------------------------------------------------------

  // Registers handler on the web view for an event whose Invoke is (sender, args); the body
  // runs with the view alive and open.
  template <typename Handler, typename Sender, typename Args, typename Body>
  ComRef<Handler> on(REFIID iid, Body body) {
    const auto self = weak_from_this();
    return make_callback<Handler>(iid, [self, body](Sender*, Args* args) -> HRESULT {
      const auto view = self.lock();
      if (view && !view->_closed && args != nullptr) body(*view, args);
      return S_OK;
    });
  }

  void register_events() {
    // One token is reused and overwritten by each registration below, since these handlers are not
    // removed one by one: they go with the web view.
    EventRegistrationToken token{};
    _webview->add_NavigationStarting(
        on<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2,
           ICoreWebView2NavigationStartingEventArgs>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [](WebView2View& view, ICoreWebView2NavigationStartingEventArgs* args) {
              // The address is recorded only when on_navigation_starting returns true. Otherwise
              // _navigating_url keeps the earlier address, and navigation_completed goes on
              // judging by that one.
              if (!on_navigation_starting(args, false)) return;
              LPWSTR uri = nullptr;
              const HRESULT hr = args->get_Uri(&uri);
              view._navigating_url = take_string(hr, uri);
            })
            .get(),
        &token);
    _webview->add_FrameNavigationStarting(
        on<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2,
           ICoreWebView2NavigationStartingEventArgs>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [](WebView2View&, ICoreWebView2NavigationStartingEventArgs* args) {
              on_navigation_starting(args, true);
            })
            .get(),
        &token);
    _webview->add_NavigationCompleted(
        on<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2,
           ICoreWebView2NavigationCompletedEventArgs>(
            IID_ICoreWebView2NavigationCompletedEventHandler,
            [](WebView2View& view, ICoreWebView2NavigationCompletedEventArgs* args) {
              view.navigation_completed(args);
            })
            .get(),
        &token);
    // An address that on_new_window_requested hands back is opened in this same view through
    // navigate; no second window is made here.
    _webview->add_NewWindowRequested(
        on<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2,
           ICoreWebView2NewWindowRequestedEventArgs>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](WebView2View& view, ICoreWebView2NewWindowRequestedEventArgs* args) {
              on_new_window_requested(args,
                                      [&view](const std::string& uri) { view.navigate(uri); });
            })
            .get(),
        &token);
    _webview->add_ScriptDialogOpening(
        on<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2,
           ICoreWebView2ScriptDialogOpeningEventArgs>(
            IID_ICoreWebView2ScriptDialogOpeningEventHandler,
            [](WebView2View& view, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
              // Whether the page is trusted is decided now, from the document on show, and not
              // when the message box opens later.
              on_script_dialog_opening(args, view.shows_trusted_page(),
                                       [&view](COREWEBVIEW2_SCRIPT_DIALOG_KIND kind,
                                               const std::string& message, DialogAnswer answer) {
                                         view.ask_user(kind, message, std::move(answer));
                                       });
            })
            .get(),
        &token);
    _webview->add_PermissionRequested(
        on<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2,
           ICoreWebView2PermissionRequestedEventArgs>(
            IID_ICoreWebView2PermissionRequestedEventHandler,
            [](WebView2View&, ICoreWebView2PermissionRequestedEventArgs* args) {
              on_permission_requested(args);
            })
            .get(),
        &token);
    _webview->add_ProcessFailed(
        on<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2,
           ICoreWebView2ProcessFailedEventArgs>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [](WebView2View& view, ICoreWebView2ProcessFailedEventArgs* args) {
              view.process_failed(args);
            })
            .get(),
        &token);
    _webview->add_WebMessageReceived(
        on<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2,
           ICoreWebView2WebMessageReceivedEventArgs>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [](WebView2View& view, ICoreWebView2WebMessageReceivedEventArgs* args) {
              view.web_message(args);
            })
            .get(),
        &token);
    _webview->add_WebResourceRequested(
        on<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2,
           ICoreWebView2WebResourceRequestedEventArgs>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [](WebView2View& view, ICoreWebView2WebResourceRequestedEventArgs* args) {
              view.serve_shell_page(args);
            })
            .get(),
        &token);
    // Registered without on(), as it needs neither the view nor the arguments. The runtime leaves
    // closing to the host, so logging alone keeps the window open.
    _webview->add_WindowCloseRequested(
        make_callback<ICoreWebView2WindowCloseRequestedEventHandler>(
            IID_ICoreWebView2WindowCloseRequestedEventHandler,
            [](ICoreWebView2*, IUnknown*) -> HRESULT {
              log_line("[App] a page asked to close the window; ignored");
              return S_OK;
            })
            .get(),
        &token);
    if (const auto w4 = _webview.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
      w4->add_DownloadStarting(on<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2,
                                  ICoreWebView2DownloadStartingEventArgs>(
                                   IID_ICoreWebView2DownloadStartingEventHandler,
                                   [](WebView2View&, ICoreWebView2DownloadStartingEventArgs* args) {
                                     on_download_starting(args);
                                   })
                                   .get(),
                               &token);
    }
    if (const auto w10 = _webview.query<ICoreWebView2_10>(IID_ICoreWebView2_10)) {
      w10->add_BasicAuthenticationRequested(
          on<ICoreWebView2BasicAuthenticationRequestedEventHandler, ICoreWebView2,
             ICoreWebView2BasicAuthenticationRequestedEventArgs>(
              IID_ICoreWebView2BasicAuthenticationRequestedEventHandler,
              [](WebView2View&, ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
                on_basic_authentication_requested(args);
              })
              .get(),
          &token);
    }
    if (const auto w14 = _webview.query<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
      w14->add_ServerCertificateErrorDetected(
          on<ICoreWebView2ServerCertificateErrorDetectedEventHandler, ICoreWebView2,
             ICoreWebView2ServerCertificateErrorDetectedEventArgs>(
              IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
              [](WebView2View& view, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                view.certificate_error(args);
              })
              .get(),
          &token);
    }
    if (const auto w18 = _webview.query<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
      w18->add_LaunchingExternalUriScheme(
          on<ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2,
             ICoreWebView2LaunchingExternalUriSchemeEventArgs>(
              IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
              [](WebView2View&, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                on_launching_external_uri_scheme(args);
              })
              .get(),
          &token);
    }
    _controller->add_ZoomFactorChanged(
        make_callback<ICoreWebView2ZoomFactorChangedEventHandler>(
            IID_ICoreWebView2ZoomFactorChangedEventHandler,
            [](ICoreWebView2Controller* controller, IUnknown*) -> HRESULT {
              // Setting the factor raises this event again. The second time it reads 1.0 and stops
              // there, so the reset does not loop.
              double factor = 1.0;
              if (SUCCEEDED(controller->get_ZoomFactor(&factor)) && factor != 1.0) {
                controller->put_ZoomFactor(1.0);
              }
              return S_OK;
            })
            .get(),
        &token);
    _controller->add_AcceleratorKeyPressed(
        on<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller,
           ICoreWebView2AcceleratorKeyPressedEventArgs>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [](WebView2View& view, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
              // Starts as KEY_UP, so a kind that cannot be read falls under the early return. Keys
              // pressed together with Alt come as SYSTEM_KEY_DOWN, which is why Alt+Left needs the
              // second test below.
              COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
              args->get_KeyEventKind(&kind);
              if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
                  kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
                return;
              }
              UINT key = 0;
              args->get_VirtualKey(&key);
              // The event names one key only, so the modifiers are read from the keyboard state.
              // The high bit, 0x8000, means held down; the low bit is a toggle state and must not
              // count.
              const KeyPress press{key, (GetKeyState(VK_CONTROL) & 0x8000) != 0,
                                   (GetKeyState(VK_MENU) & 0x8000) != 0,
                                   (GetKeyState(VK_SHIFT) & 0x8000) != 0};
              if (is_swallowed_key(press, view._debug)) args->put_Handled(TRUE);
            })
            .get(),
        &token);
  }

  // ---- What the events do ----------------------------------------------------------------

  void navigate(const std::string& url) {
    if (!_webview) {
      _pending_url = url;
      return;
    }
    _requested_url = url;
    const HRESULT hr = _webview->Navigate(win::widen(url).c_str());
    if (FAILED(hr)) log_error("[App] ❌ cannot load " + url + ": " + hresult_text(hr));
  }

  // The address of the top document as the runtime gives it. The runtime allocates the string for
  // its caller, so it goes to take_string together with the result code.
  std::string shown_source() const {
    LPWSTR source = nullptr;
    const HRESULT hr = _webview ? _webview->get_Source(&source) : E_FAIL;
    return take_string(hr, source);
  }

  // Trusted means a local page or the server named by trust_server. The document's address is
  // asked for on each call, so a change of page or of server counts at once.
  bool shows_trusted_page() const {
    return sender_of(shown_source(), _trusted.origin) != Sender::other;
  }

  void navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    // After a failed load the web view's source need not be the address that failed, so the
    // address noted at the start of the navigation comes first.
    const std::string uri = _navigating_url.empty() ? shown_source() : _navigating_url;
    const LoadVerdict verdict = on_navigation_completed(args, uri, _trusted.origin);
    const auto origin = parse_origin(uri);
    const bool server_page =
        origin && origin->host != kLocalPagesHost && origin->host != kShellPagesHost;
    switch (verdict) {
      case LoadVerdict::loaded:
        // The offline page loads well too, right after a failure. Its host is the shell's, so it
        // does not clear the flag set by show_offline, and last_load_failed stays true while that
        // page is on show.
        if (server_page) _last_load_failed = false;
        // The offline page is left out here as well, so a browser started again goes back to the
        // last real page and not to the notice about it.
        if (origin && origin->host != kShellPagesHost) _shown_url = uri;
        break;
      case LoadVerdict::awaiting_trust:
        _awaiting_trust = uri;
        // The certificate's own event decides, and comes later; should it never come, the
        // load counts as failed after a while.
        later(kTrustDecisionWait, [uri](WebView2View& view) {
          // The certificate's event may have settled this load during the pause, or another load
          // may be waiting by now. In both cases the timer has nothing left to do.
          if (view._awaiting_trust != uri) return;
          view._awaiting_trust.reset();
          view.show_offline(uri);
        });
        // Returns instead of breaking: the load is still undecided, so it counts neither as the
        // first load nor as a finished reload.
        return;
      case LoadVerdict::failed:
        show_offline(uri);
        break;
      case LoadVerdict::cancelled:
      case LoadVerdict::failed_quietly:
        break;
    }
    // A cancelled navigation brought no page and no failure to show, so the first-load and reload
    // steps wait for another one.
    if (verdict == LoadVerdict::cancelled) return;
    // A failed first load counts too: the start-up work behind _on_loaded runs once, whether or
    // not the server could be reached. It runs on a thread of its own, so it can wait for the
    // window without blocking it.
    if (!_first_loaded) {
      _first_loaded = true;
      if (_on_loaded) start_detached("[App] Window start-up failed", _on_loaded);
    }
    // Unlike the first load, this asks for a page that really loaded. After a failure the flag
    // stays set, and the reload handler runs with the next page that loads.
    if (_reload_pending && verdict == LoadVerdict::loaded) {
      _reload_pending = false;
      if (_reload_handler) start_detached("[App] reload handler failed", _reload_handler);
    }
  }

  void certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
    // Called even when no load is waiting, as the event needs its decision in any case. Only after
    // that is the waiting page, if there is one, opened again or given up.
    const auto action = on_server_certificate_error(args, _trusted);
    if (!_awaiting_trust) return;
    const std::string uri = *_awaiting_trust;
    // Cleared before navigating, so the timer set in navigation_completed finds nothing to do and
    // does not put the offline page over the page being retried.
    _awaiting_trust.reset();
    if (action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW) {
      // The allowance is remembered for the session: the page loads again and passes.
      navigate(uri);
    } else {
      log_error("[App] ❌ load failed (certificate): " + uri);
      show_offline(uri);
    }
  }

  // The server's address did not load: the offline page names it, and last_load_failed says so.
  void show_offline(const std::string& uri) {
    _last_load_failed = true;
    // Set before the navigation, because serve_shell_page reads it when the offline page is
    // requested.
    _offline_for = uri;
    navigate(kOfflinePageAddress);
  }

  // The web view remembers ALWAYS_ALLOW for the session. Without this step an allowance given for
  // the former server would still hold after trust_server has named another. The completion
  // handler is empty because nothing here waits for the end of the clearing.
  void forget_certificate_allowances() {
    if (const auto w14 = _webview.query<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
      w14->ClearServerCertificateErrorActions(
          make_callback<ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler>(
              IID_ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler,
              [](HRESULT) -> HRESULT { return S_OK; })
              .get());
    }
  }

  // Answers requests to the shell's own host from memory; such a page has no file and no server
  // behind it. If the response cannot be made, none is set and the request takes its normal
  // course.
  void serve_shell_page(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request || !_environment) return;
    LPWSTR raw = nullptr;
    const HRESULT hr = request->get_Uri(&raw);
    const std::string uri = take_string(hr, raw);
    // A prefix test, so "offline.html?x=1" still gets the page. Another path on this host, such as
    // "/favicon.ico", gets the 404.
    const bool offline = uri.starts_with(kOfflinePageAddress);
    const std::string body = offline ? offline_page_html(_offline_for) : std::string("Not found");
    // The stream is given its own copy of the bytes, so body may go out of scope while the runtime
    // is still reading.
    ComRef<IStream> stream = ComRef<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    ComRef<ICoreWebView2WebResourceResponse> response;
    // The page's text depends on _offline_for. With no-store a later failure cannot show a cached
    // page that names an earlier address.
    _environment->CreateWebResourceResponse(
        stream.get(), offline ? 200 : 404, offline ? L"OK" : L"Not Found",
        L"Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store", response.put());
    if (response) args->put_Response(response.get());
  }

  // Shows a page's dialog as a message box and passes the user's choice to answer. Each path
  // through the queued work calls answer once, also when the view has gone, because the page's
  // script is held until it has its reply.
  void ask_user(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, const std::string& message,
                DialogAnswer answer) {
    // After the runtime's call has returned: the box's own loop runs the window meanwhile.
    _queue->post([self = weak_from_this(), kind, message, answer = std::move(answer)] {
      const auto view = self.lock();
      if (!view || view->_closed) {
        answer(false);
        return;
      }
      UINT type = MB_OK | MB_ICONINFORMATION;
      if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM ||
          kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD) {
        // Confirm and beforeunload are real questions and get a Cancel button. An alert keeps the
        // single OK.
        type = MB_OKCANCEL | MB_ICONQUESTION;
      }
      if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT) {
        // No text entry in a message box: a prompt is answered as cancelled (null).
        log_line("[App] a page's prompt was answered as cancelled");
        answer(false);
        return;
      }
      // The locked view is held until the box returns, so it stays alive even if the window closes
      // while the box is open.
      const int pressed = MessageBoxW(view->_hwnd, win::widen(message).c_str(),
                                      win::widen(view->_settings.title).c_str(), type);
      answer(pressed == IDOK);
    });
  }

  // Reacts by the kind of process lost. A page's process needs a reload of the same web view; a
  // browser process takes the controller and web view with it, so these must be made anew.
  void process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    const ProcessFailure failure =
        on_process_failed(args, _recovery, std::chrono::steady_clock::now());
    // No pause means that no recovery is due, so nothing more is done.
    if (!failure.pause) return;
    switch (failure.kind) {
      case ProcessKind::render:
      case ProcessKind::frame:
        log_line("[App] the page's process failed; reloading");
        later(*failure.pause, [](WebView2View& view) {
          // The browser process may have failed during the pause, and its recovery has already
          // dropped this web view.
          if (!view._webview) return;
          // Set just before the reload and not at the failure, so a page that finishes loading
          // during the pause does not use up the flag.
          view._reload_pending = true;
          view._webview->Reload();
        });
        break;
      case ProcessKind::browser:
        // The controller goes first; a new one on the same data folder only once the old
        // browser process has let go of it (BrowserProcessExited).
        log_line("[App] the web view's browser process failed; starting it again");
        // From here on load and evaluate store their work again, as they did before the first
        // start.
        _ready = false;
        // Doubles as the sign that a restart is due: browser_process_exited does nothing without
        // it.
        _recreate_pause = *failure.pause;
        if (_controller) _controller->Close();
        _webview.reset();
        _controller.reset();
        // The environment is kept for now, because the exit event is registered on it.
        // browser_process_exited drops it.
        if (!_environment.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
          browser_process_exited();  // no such event to wait for
        }
        break;
      case ProcessKind::gpu:
      case ProcessKind::other:
        break;  // the runtime starts these again itself
    }
  }

  void browser_process_exited() {
    // The event also comes when the browser ends in the normal way, after close for instance.
    // Without a stored pause there is nothing to bring back.
    if (!_recreate_pause || _closed) return;
    const auto pause = *_recreate_pause;
    _recreate_pause.reset();
    _environment.reset();
    // Stays set if creating the environment fails and is tried again, so became_ready still knows
    // that it must bring the old page back.
    _recreated = true;
    later(pause, [](WebView2View& view) { view.create_environment(); });
  }

  // Print requests are sorted out first, since they are no bridge operation and get no answer.
  // Everything else is judged by on_web_message_received, then either refused or run on another
  // thread.
  void web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw = nullptr;
    const HRESULT hr = args->TryGetWebMessageAsString(&raw);
    const std::string text = take_string(hr, raw);
    if (SUCCEEDED(hr) && is_print_request(text)) {
      LPWSTR source = nullptr;
      const HRESULT got = args->get_Source(&source);
      // Judged by the document that sent this message, not by the one on show, which may have
      // changed since. A request from any other page is dropped without an answer.
      if (sender_of(take_string(got, source), _trusted.origin) != Sender::other) print();
      return;
    }
    const BridgeDecision decision =
        on_web_message_received(args, _trusted.origin, _secret, _operations);
    if (const auto* denial = std::get_if<BridgeDenial>(&decision)) {
      // The answer makes the bootstrap reject the promise kept under that id. A message that named
      // no id has no promise to settle, so it gets no reply.
      if (denial->id) answer_page(bridge_answer(*denial->id, false, denial->reason));
      return;
    }
    const auto& ask = std::get<BridgeAsk>(decision);
    // Never on the window thread: the operation may itself wait for the window.
    start_detached("[App] bridge call failed",
                   [self = weak_from_this(), &bridge = _bridge, queue = _queue, ask] {
                     std::string answer;
                     try {
                       // An exception from the call becomes an answer with ok false, so the page's
                       // promise is rejected and does not stay open.
                       answer = bridge_answer(ask.id, true, bridge.call(ask.operation).dump());
                     } catch (const std::exception& failure) {
                       answer = bridge_answer(ask.id, false, failure.what());
                     }
                     // The web view may be used only on the thread that made it, so the answer
                     // travels back through the queue.
                     queue->post([self, answer] {
                       if (const auto view = self.lock()) view->answer_page(answer);
                     });
                   });
  }

  void answer_page(const std::string& json) {
    if (_webview && !_closed) _webview->PostWebMessageAsJson(win::widen(json).c_str());
  }

  // window.print() of a trusted page: the default printer with its own settings, or the print
  // dialog when the settings ask for it.
  void print() {
    const auto w16 = _webview.query<ICoreWebView2_16>(IID_ICoreWebView2_16);
    if (!w16) {
      log_error("[App] ❌ this WebView2 Runtime cannot print");
      return;
    }
    // Asked at each print, so a changed setting counts from the next one. Without this function
    // the page goes straight to the printer.
    if (_options.print_dialog_chosen && _options.print_dialog_chosen()) {
      w16->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
      return;
    }
    const HRESULT hr = w16->Print(
        nullptr, make_callback<ICoreWebView2PrintCompletedHandler>(
                     IID_ICoreWebView2PrintCompletedHandler,
                     [](HRESULT result, COREWEBVIEW2_PRINT_STATUS status) -> HRESULT {
                       // Both values are needed: the call can succeed while the status reports a
                       // printer that is not available.
                       if (FAILED(result) || status != COREWEBVIEW2_PRINT_STATUS_SUCCEEDED) {
                         log_error("[App] ❌ printing failed (status " +
                                   std::to_string(static_cast<int>(status)) + ")");
                       } else {
                         log_line("[App] printed");
                       }
                       return S_OK;
                     })
                     .get());
    // Covers a print job that could not be started. How a started job ended is reported to the
    // handler above.
    if (FAILED(hr)) log_error("[App] ❌ printing failed: " + hresult_text(hr));
  }

  // Runs work on the window thread after pause, if the view is still open then. The pause is
  // spent on a thread of its own, never on the window thread.
  void later(std::chrono::milliseconds pause, std::function<void(WebView2View&)> work) {
    start_detached("[App] web view recovery failed",
                   [self = weak_from_this(), queue = _queue, pause, work = std::move(work)] {
                     std::this_thread::sleep_for(pause);
                     queue->post([self, work] {
                       const auto view = self.lock();
                       if (view && !view->_closed) work(*view);
                     });
                   });
  }

  const WebView2ViewOptions _options;
  const HWND _hwnd;
  const WindowSettings _settings;
  // Not owned. It is used from the threads that web_message starts, so it must outlive them as
  // well as the view.
  Bridge& _bridge;
  const std::shared_ptr<OperationQueue> _queue;
  const bool _debug;
  const std::vector<std::string> _operations;
  // The secret of the launcher's own calls (32 random bytes, hex). The bar's hand-off of it is
  // not built yet, so no message carries it today and messages are judged by their origin; a
  // message that names another secret is refused.
  const std::string _secret = random_secret();
  std::filesystem::path _ui_folder;

  ComRef<ICoreWebView2Environment> _environment;
  ComRef<ICoreWebView2Controller> _controller;
  ComRef<ICoreWebView2> _webview;
  EventRegistrationToken _browser_exited_token{};

  // True from the answer to the bootstrap's registration until the browser process is lost. Set
  // too early, it would let a page open without its bridge.
  bool _ready = false;
  // Set by close and give_up and never taken back: a closed view is not opened again.
  bool _closed = false;
  bool _first_loaded = false;
  bool _reload_pending = false;
  bool _recreated = false;
  bool _last_load_failed = false;
  // Holds a value only between the loss of the browser process and its exit.
  std::optional<std::chrono::milliseconds> _recreate_pause;
  // The address of the load that waits for a certificate decision. The certificate's event and the
  // timer both look here, and whichever comes first clears it.
  std::optional<std::string> _awaiting_trust;
  std::string _pending_url;
  std::string _requested_url;
  std::string _navigating_url;
  // Where to return after the browser process is lost. Pages on the shell's own host are not
  // stored here.
  std::string _shown_url;
  std::string _offline_for;
  std::vector<std::function<void()>> _waiting;
  TrustedServer _trusted;
  // Belongs to the view and not to the web view, so the count goes on across restarts. Otherwise
  // each new browser would begin with a full allowance, and the bound would never be reached.
  ProcessRecovery _recovery;
  std::function<void()> _on_loaded;
  std::function<void()> _reload_handler;

  // Draws the bytes from the system's random generator and writes two hex digits for each: 0xa7
  // becomes "a7", so 32 bytes give 64 characters. A failed draw throws out of the constructor, so
  // no view exists with a secret of zeros.
  static std::string random_secret() {
    unsigned char bytes[32] = {};
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw WindowError("cannot draw the bridge's secret");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0f];
    }
    return text;
  }
};

}  // namespace

// The returned function keeps the options and copies them into each view it makes, so it can be
// called more than once.
WebContentFactory webview2_content(WebView2ViewOptions options) {
  return [options = std::move(options)](const WebContentContext& context) {
    // make_shared is required here: without a shared_ptr as owner weak_from_this stays empty, and
    // the handlers would find no view.
    return std::shared_ptr<WebContent>(std::make_shared<WebView2View>(context, options));
  };
}

// Joins the two halves: the general Win32 shell gets the factory and makes its web content through
// it, so the shell itself needs to know nothing of WebView2.
std::shared_ptr<WindowShell> make_webview2_shell(WebView2ViewOptions options) {
  Win32ShellOptions shell;
  shell.web_content = webview2_content(std::move(options));
  return make_win32_shell_with(shell);
}

}  // namespace trovela::win32
