#pragma once

#include <kel_provider.h>

#include "servant_frame.h"

class CommandServant : public ServantFrame<CommandServant, POA_KelProv::Command, IKelCommand> {
  using P = IKelCommand;

 public:
  KelProv::Variant* execute(CORBA::Long mode) override {
    return variantResult(&P::Execute, mode);
  }
  void cancel() override { invoke(&P::Cancel); }

  CORBA::WChar* name() override { return stringResult(&P::get_Name); }
  CORBA::Long type() override { return longResult(&P::get_Type); }
  CORBA::WChar* help() override { return stringResult(&P::get_Help); }
  CORBA::Long state() override { return longResult(&P::get_State); }
  KelProv::Variant* parameters() override { return variantResult(&P::get_Parameters); }
  void parameters(const KelProv::Variant& v) override { invoke(&P::put_Parameters, v); }
  CORBA::Long timeout() override { return longResult(&P::get_Timeout); }
  void timeout(CORBA::Long v) override { invoke(&P::put_Timeout, v); }
  KelProv::Variant* id() override { return variantResult(&P::get_Id); }
  void id(const KelProv::Variant& v) override { invoke(&P::put_Id, v); }
};

template <>
struct ChildServant<IKelCommand> {
  using type = CommandServant;
};
