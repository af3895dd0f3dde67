// Operations that carry a Variant, served without the ORB's Variant: the call descriptor
// reads each argument from the request straight into the form the provider method takes
// (the Variants through the codec), calls the method on the servant's lease, and writes
// the VARIANT result straight into the reply. The provider method's own signature says
// what to read and write, so a servant only names its Variant operations:
//
//   static VariantRun<Servant> variantOp(const char* op) {
//     return findVariantOp<Servant>(op, {{"move", variantCall<Servant, &P::Move>}, ...},
//                                   &Base::variantOp);
//   }
//
// Every IDL operation that carries a Variant must be named (a test walks the IDL);
// the frame refuses one that is not rather than let the ORB decode its Variant.
// Calls made in the process itself (no request stream) keep the generated path.
#pragma once

#include <omniORB4/CORBA.h>
#include <omniORB4/callDescriptor.h>
#include <omniORB4/callHandle.h>

#include <cstring>
#include <initializer_list>
#include <tuple>

#include <win/holders.h>
#include <win/oleauto.h>

#include "bridge/string_convert.h"
#include "bridge/variant_codec.h"
#include "objects/access_gate.h"
#include "objects/error_rule.h"

// One parameter of a provider method, as the call descriptor holds it.
template <class T>
struct WireSlot;

template <>
struct WireSlot<BSTR> {  // an in wstring
  void read(cdrStream& in) {
    value = unmarshalBstr(in);
    if (!value.in()) raiseHresult(E_OUTOFMEMORY);
  }
  BSTR pass() { return value.in(); }
  void finish() {}
  void write(cdrStream&) const {}
  BstrVar value;
};

template <>
struct WireSlot<VARIANT> {  // an in Variant, by value; the slot still clears it
  void read(cdrStream& in) { check(decodeVariant(in, *value.get(), budget)); }
  VARIANT pass() { return value.in(); }
  void finish() {}
  void write(cdrStream&) const {}
  DecodeBudget budget;  // given back once the value is freed
  VariantVar value;
};

// Gives a large reply's memory back once the slot holding its value is gone.
struct ReleaseAfter {
  ~ReleaseAfter() { releaseAfterLarge(bytes); }
  std::size_t bytes = 0;
};

template <>
struct WireSlot<VARIANT*> {  // the Variant result
  void read(cdrStream& in) { request = &in; }  // the reply goes in the request's code sets
  VARIANT* pass() { return value.out(); }
  // Refused before the reply is begun, so a result that does not convert raises as
  // the conversion would, and one larger than a message may be is not begun at all.
  void finish() {
    check(checkEncodable(*value.get()));
    if (request) release.bytes = checkReplySize(*value.get(), *request);
  }
  void write(cdrStream& out) const { encodeVariant(out, *value.get()); }
  ReleaseAfter release;
  VariantVar value;
  const cdrStream* request = nullptr;
};

template <class Number>
struct NumberSlot {
  void read(cdrStream& in) { value <<= in; }
  Number pass() const { return value; }
  void finish() {}
  void write(cdrStream&) const {}
  Number value{};
};
template <>
struct WireSlot<LONG> : NumberSlot<CORBA::Long> {};
template <>
struct WireSlot<FLOAT> : NumberSlot<CORBA::Float> {};

template <auto method>
struct ProviderMethodOf;
template <class Provider, class... Params, HRESULT (STDMETHODCALLTYPE Provider::*method)(Params...)>
struct ProviderMethodOf<method> {
  using Slots = std::tuple<WireSlot<Params>...>;
};

template <class Servant, auto method>
class VariantCall final : public omniCallDescriptor {
 public:
  VariantCall(Servant& servant, const char* op)
      : omniCallDescriptor(&localCall, op, std::strlen(op) + 1, false, nullptr, 0, true),
        servant_(servant) {}

  void unmarshalArguments(cdrStream& in) override {
    std::apply([&](auto&... slot) { (slot.read(in), ...); }, slots_);
  }
  void marshalReturnedValues(cdrStream& out) override {
    std::apply([&](const auto&... slot) { (slot.write(out), ...); }, slots_);
  }

 private:
  static void localCall(omniCallDescriptor* descriptor, omniServant*) {
    static_cast<VariantCall*>(descriptor)->call();
  }
  void call() {
    if (ArgumentSummary* summary = auditedArguments())
      std::apply([&](auto&... slot) { (describeArgument(*summary, slot.pass()), ...); }, slots_);
    auto held = servant_.lease();
    check(std::apply([&](auto&... slot) { return (held.get()->*method)(slot.pass()...); }, slots_));
    std::apply([](auto&... slot) { (slot.finish(), ...); }, slots_);
  }

  Servant& servant_;
  typename ProviderMethodOf<method>::Slots slots_;
};

template <class Servant, auto method>
void variantCall(Servant& servant, omniCallHandle& handle) {
  VariantCall<Servant, method> descriptor(servant, handle.operation_name());
  handle.upcall(&servant, descriptor);
}

template <class Servant>
using VariantRun = void (*)(Servant&, omniCallHandle&);

template <class Servant>
struct VariantOp {
  const char* name;
  VariantRun<Servant> run;
};

// The run `ops` names for operation `name`, else what `inherited` (the base servant's
// table) names, else null.
template <class Servant>
VariantRun<Servant> findVariantOp(const char* name, std::initializer_list<VariantOp<Servant>> ops,
                                  VariantRun<Servant> (*inherited)(const char*)) {
  for (const VariantOp<Servant>& op : ops)
    if (std::strcmp(name, op.name) == 0) return op.run;
  return inherited(name);
}
