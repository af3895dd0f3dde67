// Owners of a BSTR, a VARIANT and a SAFEARRAY; the first two in the shape of the ORB's _var types: in() lends
// the value, out() frees the old one and hands out its slot, _retn()/detach() give it
// up. Non-copyable, movable.
#pragma once

#include <memory>
#include <utility>

#include "oleauto.h"

class BstrVar {
 public:
  BstrVar() noexcept = default;
  explicit BstrVar(BSTR owned) noexcept : s_(owned) {}
  BstrVar(BstrVar&& other) noexcept : s_(other.detach()) {}
  BstrVar& operator=(BstrVar&& other) noexcept {
    reset(other.detach());
    return *this;
  }
  BstrVar(const BstrVar&) = delete;
  BstrVar& operator=(const BstrVar&) = delete;
  ~BstrVar() { SysFreeString(s_); }

  BstrVar& operator=(BSTR owned) noexcept {
    reset(owned);
    return *this;
  }
  BSTR in() const noexcept { return s_; }
  BSTR* inout() noexcept { return &s_; }
  BSTR* out() noexcept {
    reset();
    return &s_;
  }
  BSTR detach() noexcept { return std::exchange(s_, nullptr); }
  BSTR _retn() noexcept { return detach(); }
  void reset(BSTR owned = nullptr) noexcept {
    if (owned != s_) SysFreeString(std::exchange(s_, owned));
  }
  UINT length() const noexcept { return SysStringLen(s_); }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  BSTR s_ = nullptr;
};

class VariantVar {
 public:
  VariantVar() noexcept { VariantInit(&v_); }
  // Takes over what `owned` holds; the caller must not clear it.
  explicit VariantVar(const VARIANT& owned) noexcept : v_(owned) {}
  VariantVar(VariantVar&& other) noexcept : v_(other.detach()) {}
  VariantVar& operator=(VariantVar&& other) noexcept {
    if (this != &other) {
      VariantClear(&v_);
      v_ = other.detach();
    }
    return *this;
  }
  VariantVar(const VariantVar&) = delete;
  VariantVar& operator=(const VariantVar&) = delete;
  ~VariantVar() { VariantClear(&v_); }

  // By-value passing: the callee borrows, ownership stays here.
  VARIANT in() const noexcept { return v_; }
  VARIANT* inout() noexcept { return &v_; }
  VARIANT* out() noexcept {
    VariantClear(&v_);
    return &v_;
  }
  VARIANT* get() noexcept { return &v_; }
  const VARIANT* get() const noexcept { return &v_; }
  VARIANT* operator->() noexcept { return &v_; }
  const VARIANT* operator->() const noexcept { return &v_; }
  VARIANT detach() noexcept {
    VARIANT taken = v_;
    VariantInit(&v_);
    return taken;
  }
  VARIANT _retn() noexcept { return detach(); }

 private:
  VARIANT v_{};
};

// Owns a SAFEARRAY until it is released into a VARIANT.
struct SafeArrayDeleter {
  void operator()(SAFEARRAY* array) const noexcept { SafeArrayDestroy(array); }
};
using SafeArrayOwner = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;
