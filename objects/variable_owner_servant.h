#pragma once

#include "variable_servant.h"

template <class Derived, class Skeleton, class Provider>
class VariableOwnerServant : public AttributedServant<Derived, Skeleton, Provider> {
  using Base = AttributedServant<Derived, Skeleton, Provider>;
  using W = const CORBA::WChar*;

 public:
  static bool variantOps(Derived& s, omniCallHandle& h) {
    return runVariantOp(s, h, {{"getVariableNames", variantCall<Derived, &Provider::GetVariableNames>},
                               {"execute", variantCall<Derived, &Provider::Execute>}}) ||
           Base::variantOps(s, h);
  }

  KelProv::Variant* getVariableNames(W option) override {
    return this->variantResult(&Provider::GetVariableNames, option);
  }
  KelProv::Variable_ptr getVariable(W name, W option) override {
    return this->childResult(&Provider::GetVariable, name, option);
  }
  KelProv::Variant* execute(W command, const KelProv::Variant& param) override {
    return this->variantResult(&Provider::Execute, command, param);
  }
};
