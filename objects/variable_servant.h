/*
 * Serves a variable's value and time by single provider calls, with client requests that carry a
 * Variant going through variantOp instead of the overrides.
 */
#pragma once

#include <kel/kel_provider.h>

#include "attributed_servant.h"

class VariableServant
    : public AttributedServant<VariableServant, POA_KelProv::Variable, IKelVariable> {
  using P = IKelVariable;

 public:
  // Attributes are matched by their operation names, so reading and writing value are two entries;
  // microsecond returns a plain long and needs none.
  static VariantRun<VariableServant> variantOp(const char* op) {
    return findVariantOp<VariableServant>(
        op,
        {{"_get_dateTime", variantCall<VariableServant, &P::get_DateTime>},
         {"_get_value", variantCall<VariableServant, &P::get_Value>},
         {"_set_value", variantCall<VariableServant, &P::put_Value>}},
        &AttributedServant::variantOp);
  }

  KelProv::Variant* dateTime() override { return variantResult(&P::get_DateTime); }
  CORBA::Long microsecond() override { return longResult(&P::get_Microsecond); }
  KelProv::Variant* value() override { return variantResult(&P::get_Value); }
  // A Variant that does not convert raises before put_Value is called.
  void value(const KelProv::Variant& v) override { invoke(&P::put_Value, v); }
};

template <>
struct ChildServant<IKelVariable> {
  using type = VariableServant;
  static constexpr const char* kind = "variable";  // in an object's path
};
