/*
 * Gives servants variable lookup and execute on top of the attribute servant, for provider
 * interfaces with GetVariableNames, GetVariable and Execute.
 */
#pragma once

#include "variable_servant.h"

template <class Derived, class Skeleton, class Provider>
class VariableOwnerServant : public AttributedServant<Derived, Skeleton, Provider> {
  using Base = AttributedServant<Derived, Skeleton, Provider>;
  using W = const CORBA::WChar*;

 public:
  static VariantRun<Derived> variantOp(const char* op) {
    return findVariantOp<Derived>(
        op,
        {{"getVariableNames", variantCall<Derived, &Provider::GetVariableNames>},
         {"execute", variantCall<Derived, &Provider::Execute>}},
        &Base::variantOp);
  }

  KelProv::Variant* getVariableNames(W option) override {
    return this->variantResult(&Provider::GetVariableNames, option);
  }
  /* The child joins the table of the lease that made it, and success without an object raises
     E_POINTER. Under access rules, name, as the first argument, goes into the child's path. */
  KelProv::Variable_ptr getVariable(W name, W option) override {
    return this->childResult(&Provider::GetVariable, name, option);
  }
  KelProv::Variant* execute(W command, const KelProv::Variant& param) override {
    return this->variantResult(&Provider::Execute, command, param);
  }
};
