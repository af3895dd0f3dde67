/*
 * Serves a provider's command object by forwarding each operation to the matching IKelCommand
 * method through the shared frame helpers, which also convert arguments and results. The name,
 * type, help and id come from the attribute layer below.
 */
#pragma once

#include <kel/kel_provider.h>

#include "attributed_servant.h"

class CommandServant : public AttributedServant<CommandServant, POA_KelProv::Command, IKelCommand> {
  using P = IKelCommand;

 public:
  // Lists just the operations that carry a Variant, under their wire names: an attribute's getter
  // and setter are "_get_" and "_set_" plus its name. Others go to the base table, which knows
  // "_get_id" and "_set_id".
  static VariantRun<CommandServant> variantOp(const char* op) {
    return findVariantOp<CommandServant>(
        op,
        {{"execute", variantCall<CommandServant, &P::Execute>},
         {"_get_parameters", variantCall<CommandServant, &P::get_Parameters>},
         {"_set_parameters", variantCall<CommandServant, &P::put_Parameters>}},
        &AttributedServant::variantOp);
  }

  KelProv::Variant* execute(CORBA::Long mode) override { return variantResult(&P::Execute, mode); }
  void cancel() override { invoke(&P::Cancel); }
  CORBA::Long state() override { return longResult(&P::get_State); }
  KelProv::Variant* parameters() override { return variantResult(&P::get_Parameters); }
  void parameters(const KelProv::Variant& v) override { invoke(&P::put_Parameters, v); }
  CORBA::Long timeout() override { return longResult(&P::get_Timeout); }
  void timeout(CORBA::Long v) override { invoke(&P::put_Timeout, v); }
};

template <>
struct ChildServant<IKelCommand> {
  using type = CommandServant;
  static constexpr const char* kind = "command";  // in an object's path
};
