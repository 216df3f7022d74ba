// Doubles of the web view's COM interfaces for the Windows shell tests: IUnknown written once,
// the task-memory strings the interfaces hand out, and the event arguments more than one test
// sends.
#pragma once
#include <windows.h>

#include <WebView2.h>

#include <algorithm>
#include <string>

#include "platform/text_windows.h"

namespace trovela::test {

// A copy of text in task memory, as a COM caller frees it (CoTaskMemFree).
inline LPWSTR co_string(const std::string& text) {
  const std::wstring wide = win::widen(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, out);
  return out;
}

// IUnknown for a double that lives on the test's stack: QueryInterface answers its own
// interface, named by its id (MinGW has no __uuidof for the SDK's interfaces), and IUnknown,
// reference counts are kept but never free it.
// COM interfaces have no virtual destructor (Release ends an object); a double is never
// deleted through one, here or in the doubles below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Interface, const IID* Id>
class ComDouble : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == *Id || iid == IID_IUnknown) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  ULONG references = 1;
};

// A finished navigation, as the web view reports it.
class NavigationCompleted final : public ComDouble<ICoreWebView2NavigationCompletedEventArgs,
                                                   &IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompleted(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status)
      : _success(success), _status(status) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    *value = _success ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
    *value = _status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }

 private:
  bool _success;
  COREWEBVIEW2_WEB_ERROR_STATUS _status;
};
#pragma GCC diagnostic pop

}  // namespace trovela::test
