// The WebView2 loader, found at run time: WebView2Loader.dll is loaded from the executable's own
// folder alone, so that a missing DLL is a clear message of ours rather than a start-up failure
// of the system's, and the runtime it finds is asked for its version before anything is shown.
#pragma once
#include <windows.h>

#include <WebView2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"

namespace trovela::win32 {

inline constexpr const wchar_t* kWebView2LoaderDll = L"WebView2Loader.dll";

enum class WebViewMissing { loader, runtime };

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The loaded DLL and its two entry points; the DLL stays loaded for the object's life.
class WebView2Loader {
 public:
  WebView2Loader(HMODULE module, CreateEnvironmentFunction create, BrowserVersionFunction version)
      : _module(module), _create(create), _version(version) {}
  ~WebView2Loader() { FreeLibrary(_module); }
  WebView2Loader(const WebView2Loader&) = delete;
  WebView2Loader& operator=(const WebView2Loader&) = delete;

  HRESULT create_environment(
      PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    return _create(nullptr, user_data_folder, options, handler);
  }
  // The installed runtime's version, or a failure when there is none.
  Result<std::string> runtime_version() const;

 private:
  HMODULE _module;
  CreateEnvironmentFunction _create;
  BrowserVersionFunction _version;
};

// Loads the DLL from the executable's folder (LOAD_LIBRARY_SEARCH_APPLICATION_DIR) and checks
// that a runtime is installed. The failure's text is for the log.
Result<std::shared_ptr<WebView2Loader>, WebViewMissing> load_webview2();

// What the user is told, in the error box and the log, when the web view cannot be had.
std::string web_view_missing_notice(WebViewMissing missing);

}  // namespace trovela::win32
