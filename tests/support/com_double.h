// Doubles of the web view's COM interfaces for the Windows shell tests: IUnknown written once,
// and the task-memory strings the interfaces hand out.
#pragma once
#include <windows.h>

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
// deleted through one.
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
#pragma GCC diagnostic pop

}  // namespace trovela::test
