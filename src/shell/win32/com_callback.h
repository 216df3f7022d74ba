// COM objects of our own for the web view: IUnknown for an object offering one interface, a
// handler of any SDK callback interface that forwards its Invoke to a C++ callable, and a
// reference that releases what it holds. The SDK's handlers are one-method interfaces (an event:
// Invoke(sender, args); a completion: Invoke(result, object)); the runtime holds them, calls them
// on the window thread, and releases them when it is done. MinGW has no __uuidof for the SDK's
// interfaces, so each handler is told its interface id.
#pragma once
#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace trovela::win32 {

// An owning COM reference (AddRef'd on copy, Released on drop).
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef& other) : _p(other._p) {
    if (_p) _p->AddRef();
  }
  ComRef(ComRef&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(_p, other._p);
    return *this;
  }
  ~ComRef() { reset(); }
  void reset() {
    if (_p) std::exchange(_p, nullptr)->Release();
  }
  Interface** put() {
    reset();
    return &_p;
  }
  // Takes a reference the caller already holds (an [out] pointer).
  static ComRef adopt(Interface* p) {
    ComRef ref;
    ref._p = p;
    return ref;
  }
  Interface* get() const { return _p; }
  Interface* operator->() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }
  // The same object through another of its interfaces, or nothing.
  template <typename Other>
  ComRef<Other> query(REFIID iid) const {
    ComRef<Other> other;
    if (_p) _p->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  Interface* _p = nullptr;
};

// COM interfaces have no virtual destructor: Release ends an object, from inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// IUnknown for an object of ours (Self) that offers one interface, told by its id: made with one
// reference, the caller's; the last Release deletes it.
template <typename Interface, typename Self>
class ComObject : public Interface {
 public:
  explicit ComObject(REFIID iid) : _iid(iid) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == _iid || iid == IID_IUnknown) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  ~ComObject() = default;

 private:
  const IID _iid;
  std::atomic<ULONG> _references{1};
};

template <typename Handler, typename Method>
class Callback;

// Handler: the SDK's interface; its Invoke's parameters are read off its member pointer.
template <typename Handler, typename... Args>
class Callback<Handler, HRESULT (STDMETHODCALLTYPE Handler::*)(Args...)> final
    : public ComObject<Handler,
                       Callback<Handler, HRESULT (STDMETHODCALLTYPE Handler::*)(Args...)>> {
 public:
  Callback(REFIID iid, std::function<HRESULT(Args...)> body)
      : ComObject<Handler, Callback>(iid), _body(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // No exception crosses into the runtime's code.
    try {
      return _body(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  friend class ComObject<Handler, Callback>;
  ~Callback() = default;
  std::function<HRESULT(Args...)> _body;
};
#pragma GCC diagnostic pop

// A new handler object (one reference, the caller's) forwarding to body.
template <typename Handler, typename Body>
ComRef<Handler> make_callback(REFIID iid, Body body) {
  using Method = decltype(&Handler::Invoke);
  return ComRef<Handler>::adopt(new Callback<Handler, Method>(iid, std::move(body)));
}

}  // namespace trovela::win32
