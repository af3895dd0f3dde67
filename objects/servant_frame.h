// The frame every servant is built on: one provider object owned per servant, the
// call patterns that turn an IDL operation into one provider call, and the one error
// rule (a failing HRESULT becomes BAD_OPERATION with the HRESULT as minor code).
#pragma once

#include <KelProv.hh>

#include <tuple>
#include <type_traits>
#include <utility>

#include <win/com_ptr.h>
#include <win/holders.h>
#include <win/oleauto.h>

#include "bridge/string_convert.h"
#include "bridge/variant_convert.h"
#include "objects/error_rule.h"
#include "objects/variant_call.h"

// One IDL argument as the provider takes it. Conversions run before the call, in
// argument order; a failing one raises and the provider is never called.
template <class T>
struct ComArg;

template <>
struct ComArg<const CORBA::WChar*> {
  explicit ComArg(const CORBA::WChar* s) : value(toBstr(s)) {
    if (!value.in()) raiseHresult(E_OUTOFMEMORY);
  }
  BSTR pass() const { return value.in(); }
  BstrVar value;
};

template <>
struct ComArg<KelProv::Variant> {
  explicit ComArg(const KelProv::Variant& v) { check(toComVariant(v, *value.out())); }
  VARIANT pass() const { return value.in(); }  // by value; the holder still clears it
  VariantVar value;
};

template <class Scalar>
  requires std::is_arithmetic_v<Scalar>
struct ComArg<Scalar> {
  explicit ComArg(Scalar v) : value(v) {}
  Scalar pass() const { return value; }
  Scalar value;
};

template <class T>
using ComArgFor = ComArg<std::remove_cvref_t<T>>;

// The provider object a call uses. Plain servants hand out their pointer as is; a
// servant whose pointer can change (the controller) returns a lease that holds its
// lock for the duration of the call.
template <class Provider>
struct PlainLease {
  Provider* get() const { return provider; }
  Provider* provider;
};

template <class Provider>
struct ChildServant;  // maps a provider interface to the servant class that serves it

template <class Derived, class Skeleton, class Provider>
class ServantFrame : public virtual Skeleton {
 public:
  ServantFrame() = default;
  ServantFrame(const ServantFrame&) = delete;
  ServantFrame& operator=(const ServantFrame&) = delete;

  // Operations with a Variant go to the call descriptor of variant_call.h, which each
  // servant's variantOps names; the rest take the generated path.
  CORBA::Boolean _dispatch(omniCallHandle& handle) override {
    return Derived::variantOps(static_cast<Derived&>(*this), handle) || Skeleton::_dispatch(handle);
  }
  static bool variantOps(Derived&, omniCallHandle&) { return false; }

  // Takes over the caller's reference (no AddRef).
  HRESULT attach(Provider* provider) {
    provider_.reset(provider);
    return S_OK;
  }

  // The frame's default lease: the attached pointer, which no operation changes.
  PlainLease<Provider> lease() const {
    if (!provider_.get()) raiseHresult(E_FAIL);
    return {provider_.get()};
  }

 protected:
  // Converts the arguments, calls the provider method with them followed by the
  // out-parameters, and returns its HRESULT.
  template <class Method, class... Out, class... Args>
  HRESULT call(Method method, std::tuple<Out...> out, const Args&... args) {
    std::tuple<ComArgFor<Args>...> com{ComArgFor<Args>(args)...};
    auto held = static_cast<Derived*>(this)->lease();
    return std::apply(
        [&](auto&... in) {
          return std::apply(
              [&](auto... o) { return (held.get()->*method)(in.pass()..., o...); }, out);
        },
        com);
  }

  template <class Method, class... Args>
  void invoke(Method method, const Args&... args) {
    check(call(method, std::tuple<>{}, args...));
  }

  template <class Method, class... Args>
  CORBA::WChar* stringResult(Method method, const Args&... args) {
    BstrVar result;
    check(call(method, std::tuple(result.out()), args...));
    return toWString(result.in());
  }

  template <class Method, class... Args>
  CORBA::Long longResult(Method method, const Args&... args) {
    LONG result = 0;
    check(call(method, std::tuple(&result), args...));
    return result;
  }

  template <class Method, class... Args>
  KelProv::Variant* variantResult(Method method, const Args&... args) {
    VariantVar result;
    check(call(method, std::tuple(result.out()), args...));
    KelProv::Variant_var converted = new KelProv::Variant;
    check(toCorbaVariant(*result.get(), converted.inout()));
    return converted._retn();
  }

  // Hands out a child object: a new servant, attached to the provider's child and
  // activated on the root POA, whatever was handed out before.
  template <class ChildProvider, class... Args>
  auto childResult(HRESULT (STDMETHODCALLTYPE Provider::*method)(BSTR, BSTR, ChildProvider**),
                   const Args&... args) {
    using Servant = typename ChildServant<ChildProvider>::type;
    ComPtr<ChildProvider> child;
    check(call(method, std::tuple(child.out()), args...));
    // A provider that reports success without an object is refused rather than served.
    if (!child.get()) raiseHresult(E_POINTER);
    return activate(new Servant, child.detach());
  }

 public:
  // Attaches the provider object to a new servant and activates it. The POA holds the
  // servant from then on and deletes it when the ORB is destroyed, which releases the
  // provider object.
  template <class Servant, class ChildProvider>
  static auto activate(Servant* servant, ChildProvider* provider) {
    PortableServer::ServantBase_var owner = servant;
    check(servant->attach(provider));
    return servant->_this();
  }

 private:
  ComPtr<Provider> provider_;
};
