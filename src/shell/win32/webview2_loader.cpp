// The loader DLL and the runtime check.
#include "shell/win32/webview2_loader.h"

#include "platform/text_windows.h"

namespace trovela::win32 {

// Finds the WebView2 loader DLL and its two entry points, then asks for the runtime's version
// before handing the loader out. A failure carries a kind beside its log text, and
// web_view_missing_notice turns that kind into the words for the user. The loader object owns the
// module, so the entry points may be called only while it lives.
Result<std::string> WebView2Loader::runtime_version() const {
  LPWSTR version = nullptr;
  const HRESULT hr = _version(nullptr, &version);
  if (FAILED(hr) || version == nullptr) {
    if (version != nullptr) CoTaskMemFree(version);
    return fail("no WebView2 Runtime is installed (" + win::error_text(static_cast<DWORD>(hr)) +
                ")");
  }
  std::string text = win::narrow(version);
  CoTaskMemFree(version);
  return text;
}

Result<std::shared_ptr<WebView2Loader>, WebViewMissing> load_webview2() {
  const HMODULE module =
      LoadLibraryExW(kWebView2LoaderDll, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (module == nullptr) {
    return fail(WebViewMissing::loader, "cannot load WebView2Loader.dll beside the program: " +
                                            win::error_text(GetLastError()));
  }
  // GetProcAddress hands out a plain FARPROC; the SDK's header gives the real signatures (a
  // direct cast between function types would be flagged by the compiler).
  // NOLINTBEGIN(bugprone-casting-through-void)
  const auto create = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  const auto version = reinterpret_cast<BrowserVersionFunction>(reinterpret_cast<void*>(
      GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  // NOLINTEND(bugprone-casting-through-void)
  if (create == nullptr || version == nullptr) {
    // No WebView2Loader owns the module yet, so it is freed by hand. Once the object below exists
    // its destructor does this, also when the runtime check fails.
    FreeLibrary(module);
    return fail(WebViewMissing::loader, "WebView2Loader.dll lacks the loader's entry points");
  }
  auto loader = std::make_shared<WebView2Loader>(module, create, version);
  // The version itself is dropped here; the call only proves that a runtime answers.
  if (auto runtime = loader->runtime_version(); !runtime) {
    return fail(WebViewMissing::runtime, runtime.error());
  }
  return loader;
}

// The loader kind also stands for a DLL that would not load or lacks its entry points, so those
// cases give the first notice too.
std::string web_view_missing_notice(WebViewMissing missing) {
  if (missing == WebViewMissing::loader) {
    return "Trovela cannot show the application: WebView2Loader.dll is missing from the program's "
           "folder. Reinstall Trovela.";
  }
  return "Trovela cannot show the application: the Microsoft Edge WebView2 Runtime is not "
         "installed. It is part of Windows 11; on Windows 10 install the Evergreen WebView2 "
         "Runtime from Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/), "
         "then start Trovela again.";
}

}  // namespace trovela::win32
