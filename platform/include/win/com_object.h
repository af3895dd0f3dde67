// ComObject<I...>: the base of a plain COM object that implements the listed interfaces.
// It counts references (the last Release deletes), answers QueryInterface for each
// interface, IUnknown and IDispatch, and answers IDispatch without a type library:
// callers use the function table.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "com_ptr.h"

template <class I, bool = std::is_base_of_v<IDispatch, I>>
struct ComDispatchable : I {};

template <class I>
struct ComDispatchable<I, true> : I {
  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
  }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                    UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
};

// Created with one reference, which makeComObject hands to a ComPtr.
template <class... Interfaces>
class ComObject : public ComDispatchable<Interfaces>... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    void* found = nullptr;
    ((found = found ? found : match<Interfaces>(iid)), ...);
    *object = found;
    if (!found) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  // The first listed interface answers IUnknown, so identity is stable.
  template <class I>
  void* match(REFIID iid) {
    I* self = static_cast<I*>(this);
    if (iid == uuidof<I>() || iid == IID_IUnknown) return self;
    if constexpr (std::is_base_of_v<IDispatch, I>)
      if (iid == IID_IDispatch) return static_cast<IDispatch*>(self);
    return nullptr;
  }

  std::atomic<ULONG> refs_{1};
};

// A new object holding its first reference, or null when memory runs out.
template <class T, class... Args>
ComPtr<T> makeComObject(Args&&... args) {
  return ComPtr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}
