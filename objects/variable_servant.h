#pragma once

#include <kel_provider.h>

#include "servant_frame.h"

class VariableServant : public ServantFrame<VariableServant, POA_KelProv::Variable, IKelVariable> {
  using P = IKelVariable;

 public:
  CORBA::WChar* name() override { return stringResult(&P::get_Name); }
  CORBA::Long type() override { return longResult(&P::get_Type); }
  CORBA::WChar* help() override { return stringResult(&P::get_Help); }
  KelProv::Variant* dateTime() override { return variantResult(&P::get_DateTime); }
  CORBA::Long microsecond() override { return longResult(&P::get_Microsecond); }
  KelProv::Variant* value() override { return variantResult(&P::get_Value); }
  void value(const KelProv::Variant& v) override { invoke(&P::put_Value, v); }
  KelProv::Variant* id() override { return variantResult(&P::get_Id); }
  void id(const KelProv::Variant& v) override { invoke(&P::put_Id, v); }
};

template <>
struct ChildServant<IKelVariable> {
  using type = VariableServant;
};
