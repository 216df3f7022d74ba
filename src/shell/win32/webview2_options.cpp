// The environment options object.
#include "shell/win32/webview2_options.h"

#include <cwchar>
#include <string>

namespace trovela::win32 {
namespace {

// Supplies the web view's environment options from a small COM object. Its string getters return
// fresh CoTaskMemAlloc copies that the caller must free. Language and target version can be set
// and are stored, while browser arguments and single sign-on keep fixed answers and their setters
// refuse.
LPWSTR co_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  // The extra character is the terminating null, copied along with the text.
  if (out != nullptr) std::wmemcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// COM interfaces have no virtual destructor: Release ends an object, from inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, EnvironmentOptions> {
 public:
  EnvironmentOptions() : ComObject(IID_ICoreWebView2EnvironmentOptions) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return answer(value, L"");
  }
  // Fixed: nothing may add browser arguments.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override {
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return answer(value, _language);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    // Null is stored as an empty string, since a std::wstring must not be assigned from a null
    // pointer.
    _language = value == nullptr ? L"" : value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return answer(value, _target);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    _target = value == nullptr ? L"" : value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_ACCESSDENIED;
  }

 private:
  // The destructor is private so that outside code cannot delete the object directly; the base
  // needs this friendship to destroy it on the last Release.
  friend class ComObject<ICoreWebView2EnvironmentOptions, EnvironmentOptions>;
  ~EnvironmentOptions() = default;
  // An empty text still yields an allocated string holding just its terminator, so a null result
  // means that the allocation failed.
  static HRESULT answer(LPWSTR* out, const std::wstring& text) {
    if (out == nullptr) return E_POINTER;
    *out = co_copy(text);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  std::wstring _language;
  std::wstring _target = kTargetRuntimeVersion;
};
#pragma GCC diagnostic pop

}  // namespace

ComRef<ICoreWebView2EnvironmentOptions> make_environment_options() {
  return ComRef<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
}

}  // namespace trovela::win32
