#pragma once
// The little COM plumbing the window needs: an owning pointer and handler objects made from
// lambdas, so each WebView2 callback reads as one function.

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tovu::webview2 {

// Owns one reference.
template <typename T>
class Com {
public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}  // takes the reference it is given
  ~Com() { reset(); }
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  // Adds a reference of its own (for a pointer a callback lends us).
  static Com share(T* p) {
    if (p) p->AddRef();
    return Com(p);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  template <typename U>
  Com<U> query() const {
    U* out = nullptr;
    if (p_) p_->QueryInterface(U::iid, reinterpret_cast<void**>(&out));
    return Com<U>(out);
  }

private:
  T* p_ = nullptr;
};

// A handler of interface I (one Invoke) that calls a function of ours.
template <typename I, typename M = decltype(&I::Invoke)>
class Handler;

template <typename I, typename C, typename... A>
class Handler<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> final : public I {
public:
  explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_ ? fn_(a...) : S_OK; }

private:
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

template <typename I, typename F>
Com<I> make_handler(F&& fn) {
  return Com<I>(new Handler<I>(std::forward<F>(fn)));
}

}  // namespace tovu::webview2
