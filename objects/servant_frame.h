// The frame every servant is built on: one provider object owned per servant, the
// call patterns that turn an IDL operation into one provider call, and the one error
// rule (a failing HRESULT becomes BAD_OPERATION with the HRESULT as minor code).
#pragma once

#include <KelProv.hh>

#include <array>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>

#include <win/com_ptr.h>
#include <win/holders.h>
#include <win/oleauto.h>
#include <win/trace.h>

#include "bridge/string_convert.h"
#include "bridge/variant_convert.h"
#include "objects/access_gate.h"
#include "objects/call_metrics.h"
#include "objects/error_rule.h"
#include "objects/idl_operations.h"
#include "objects/object_table.h"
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

// The provider object a call uses, and the table its hand-outs join, held for the length
// of the call, which counts as a call in progress of the servant. A plain servant leases
// its own pointer, which no operation changes; the controller leases its connection.
template <class Provider>
class PlainLease {
 public:
  PlainLease(Provider* provider, const std::shared_ptr<ObjectTable>& objects, Usage* usage)
      : provider_(provider), objects_(objects), busy_(usage) {}
  Provider* get() const { return provider_; }
  const std::shared_ptr<ObjectTable>& objects() const { return objects_; }

 private:
  Provider* provider_;
  const std::shared_ptr<ObjectTable>& objects_;  // the servant's, which outlives its calls
  CallInProgress busy_;
};

template <class Provider>
struct ChildServant;  // maps a provider interface to the servant class that serves it

// The POA of every handed-out object, a child of `root` made on first use: ids of the
// frame's own choosing, otherwise as the root POA but with no implicit activation.
PortableServer::POA_ptr handOutPoa(PortableServer::POA_ptr root);
// Activates `servant` on that POA under 128 bits from the kernel's random source, so no
// client can reach an object by guessing its key from another's.
PortableServer::ObjectId* activateUnguessable(PortableServer::POA_ptr poa,
                                              PortableServer::Servant servant);

template <class Derived, class Skeleton, class Provider>
class ServantFrame : public virtual Skeleton {
 public:
  using Interface = Skeleton;

  ServantFrame() = default;
  ServantFrame(const ServantFrame&) = delete;
  ServantFrame& operator=(const ServantFrame&) = delete;
  // The table's entry stops reading the usage before it goes with the servant.
  ~ServantFrame() {
    if (objects_) objects_->forget(usage_);
  }

  // A request's operations with a Variant go to the call descriptor of variant_call.h,
  // which each servant's variantOp names; the rest take the generated path.
  // A request from a client passes the access gate first (which does nothing without
  // rules or an audit trail); calls made in the process itself do not.
  // With metrics on, each request is also counted and timed.
  CORBA::Boolean _dispatch(omniCallHandle& handle) override {
    if (handle.iop_s() == nullptr) return Skeleton::_dispatch(handle);
    const char* op = handle.operation_name();
    if (!metrics::enabled()) return gated(handle, op);
    return countedCall(callSite<Skeleton>(op), [&] { return gated(handle, op); });
  }

 private:
  CORBA::Boolean gated(omniCallHandle& handle, const char* op) {
    if (!acl::enforcing()) return serve(handle, op);
    AccessGate gate;
    gate.enter<Skeleton>(op, origin_);
    if (!gate.audited()) return serve(handle, op);
    return withOutcome([&] { return serve(handle, op); }, [&](CallOutcome o) {
      gate.done(o.name ? o.name : o.hr == S_OK ? "S_OK" : platform::hresultName(o.hr));
    });
  }

 public:
  static VariantRun<Derived> variantOp(const char*) { return nullptr; }

  // Takes over the caller's reference (no AddRef).
  HRESULT attach(Provider* provider) {
    provider_.reset(provider);
    return S_OK;
  }

  PlainLease<Provider> lease() {
    if (!provider_.get()) raiseHresult(E_FAIL);
    if (objects_) objects_->sweepIfDue();
    return {provider_.get(), objects_, &usage_};
  }

  // Serves `provider` by a new servant, activated under an unguessable id and kept in
  // `objects` (none: kept until the ORB goes). The provider reference is owned by the
  // holder until the servant has it, so no failure on the way can leak it.
  static auto handOut(ComPtr<Provider> provider, const std::shared_ptr<ObjectTable>& objects,
                      ObjectOrigin origin = {}) {
    PortableServer::Servant_var<Derived> servant = new Derived;
    check(servant->attach(provider.detach()));
    servant->objects_ = objects;
    servant->origin_ = std::move(origin);
    PortableServer::POA_var root = servant->_default_POA();
    PortableServer::POA_var poa = handOutPoa(root);
    PortableServer::ObjectId_var id = activateUnguessable(poa, servant.in());
    // The reference is taken while the object is surely active: the table may close and
    // deactivate it at any moment from here, and _this() would then activate it again on
    // the root POA, outside every table, for as long as the process runs.
    auto reference = servant->_this();
    if (objects) {
      // Closed: its connection ended while this call ran. Full: the connection holds as
      // many objects as it may.
      ObjectTable::Added added = objects->add(poa, id.in(), servant->usage_);
      if (added != ObjectTable::Added::yes) {
        CORBA::release(reference);
        poa->deactivate_object(id.in());
        raiseHresult(added == ObjectTable::Added::full ? E_OUTOFMEMORY : E_FAIL);
      }
    }
    return reference;
  }

 protected:
  // Converts the arguments, takes the lease, calls the provider method with them followed
  // by the out-parameters, and gives its HRESULT with the lease, still held.
  template <class Method, class... Out, class... Args>
  auto leasedCall(Method method, std::tuple<Out...> out, const Args&... args) {
    std::tuple<ComArgFor<Args>...> com{ComArgFor<Args>(args)...};
    if (ArgumentSummary* summary = auditedArguments())
      std::apply([&](auto&... in) { (describeArgument(*summary, in.pass()), ...); }, com);
    auto held = static_cast<Derived*>(this)->lease();
    HRESULT hr = std::apply(
        [&](auto&... in) {
          return std::apply([&](auto... o) { return (held.get()->*method)(in.pass()..., o...); },
                            out);
        },
        com);
    return std::pair<HRESULT, decltype(held)>(hr, std::move(held));
  }

  template <class Method, class... Out, class... Args>
  HRESULT call(Method method, std::tuple<Out...> out, const Args&... args) {
    return leasedCall(method, out, args...).first;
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

  // Hands out a child object: a new servant for the provider's child, in the table of
  // the lease that made it, whatever was handed out before.
  template <class ChildProvider, class... Args>
  auto childResult(HRESULT (STDMETHODCALLTYPE Provider::*method)(BSTR, BSTR, ChildProvider**),
                   const Args&... args) {
    using Servant = typename ChildServant<ChildProvider>::type;
    ComPtr<ChildProvider> child;
    auto [hr, held] = leasedCall(method, std::tuple(child.out()), args...);
    check(hr);
    // A provider that reports success without an object is refused rather than served.
    if (!child.get()) raiseHresult(E_POINTER);
    ObjectOrigin origin;
    if (acl::enforcing()) {
      origin.owner = acl::ownerForCurrentCaller();
      origin.path = childPath(origin_.path, ChildServant<ChildProvider>::kind, std::get<0>(std::tie(args...)));
    }
    return Servant::handOut(std::move(child), held.objects(), std::move(origin));
  }

 private:
  // What a request on the servant was dispatched to: its Variant call or the generated path.
  CORBA::Boolean serve(omniCallHandle& handle, const char* op) {
    const int index = idlOperationIndex<Skeleton>(op);
    if (VariantRun<Derived> run = index < 0 ? Derived::variantOp(op) : variantRuns()[index]) {
      run(static_cast<Derived&>(*this), handle);
      return true;
    }
    // One with a Variant that no table names is refused: the ORB's own decoding never
    // sees a client's Variant.
    if (index >= 0 && IdlInterface<Skeleton>::operations[index].carriesVariant)
      raiseHresult(E_NOTIMPL);
    return Skeleton::_dispatch(handle);
  }

  // The servant's Variant call of each IDL operation, by its position in the IDL's list,
  // read from its table once instead of on every request.
  static const auto& variantRuns() {
    static const auto runs = [] {
      constexpr auto& ops = IdlInterface<Skeleton>::operations;
      std::array<VariantRun<Derived>, std::size(ops)> made{};
      for (std::size_t i = 0; i < made.size(); ++i) made[i] = Derived::variantOp(ops[i].name);
      return made;
    }();
    return runs;
  }

  ObjectOrigin origin_;
  ComPtr<Provider> provider_;
  std::shared_ptr<ObjectTable> objects_;
  Usage usage_;
};
