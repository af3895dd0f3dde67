#pragma once

#include "variable_servant.h"

class ExtensionServant
    : public ServantFrame<ExtensionServant, POA_KelProv::Extension, IKelExtension> {
  using P = IKelExtension;
  using W = const CORBA::WChar*;

 public:
  KelProv::Variant* getVariableNames(W option) override {
    return variantResult(&P::GetVariableNames, option);
  }
  KelProv::Variable_ptr getVariable(W name, W option) override {
    return childResult(&P::GetVariable, name, option);
  }
  KelProv::Variant* execute(W command, const KelProv::Variant& param) override {
    return variantResult(&P::Execute, command, param);
  }
  CORBA::WChar* name() override { return stringResult(&P::get_Name); }
  CORBA::Long type() override { return longResult(&P::get_Type); }
  CORBA::WChar* help() override { return stringResult(&P::get_Help); }
  KelProv::Variant* id() override { return variantResult(&P::get_Id); }
  void id(const KelProv::Variant& v) override { invoke(&P::put_Id, v); }
};

template <>
struct ChildServant<IKelExtension> {
  using type = ExtensionServant;
};
