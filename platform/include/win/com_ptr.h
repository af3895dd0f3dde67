// ComPtr<T>: owner of one interface reference, in the shape of the ORB's _var types.
// Constructing from a raw pointer adopts its reference; duplicate() takes a new one.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "com.h"

template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  explicit ComPtr(T* owned) noexcept : p_(owned) {}
  ComPtr(const ComPtr& other) noexcept : p_(other.p_) { addRef(); }
  ComPtr(ComPtr&& other) noexcept : p_(other.detach()) {}
  // From a holder of a derived interface (an upcast, no QueryInterface).
  template <class U>
    requires std::is_convertible_v<U*, T*>
  ComPtr(const ComPtr<U>& other) noexcept : p_(other.get()) {
    addRef();
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  ComPtr(ComPtr<U>&& other) noexcept : p_(other.detach()) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }

  // A new reference to a pointer someone else owns (AddRef), as _duplicate.
  static ComPtr duplicate(T* borrowed) noexcept {
    ComPtr p(borrowed);
    p.addRef();
    return p;
  }

  T* get() const noexcept { return p_; }
  T* in() const noexcept { return p_; }
  // Releases the current reference and lends the slot for a callee to fill.
  T** out() noexcept {
    reset();
    return &p_;
  }
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  T* _retn() noexcept { return detach(); }
  void reset(T* owned = nullptr) noexcept {
    if (T* old = std::exchange(p_, owned)) old->Release();
  }
  void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }

  // QueryInterface for U into `result`; E_POINTER when this holds nothing.
  template <class U>
  HRESULT as(ComPtr<U>& result) const noexcept {
    if (!p_) {
      result.reset();
      return E_POINTER;
    }
    return p_->QueryInterface(IID_PPV_ARGS(result.out()));
  }

 private:
  void addRef() const noexcept {
    if (p_) p_->AddRef();
  }
  T* p_ = nullptr;
};
