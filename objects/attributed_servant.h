// Layers over the frame for what several interfaces share: the attribute block (name,
// type, help, id) and, for objects that own variables, their listing, hand-out and
// execute. The provider interfaces use the same method names for these, so one
// definition serves every interface.
#pragma once

#include "servant_frame.h"

template <class Derived, class Skeleton, class Provider>
class AttributedServant : public ServantFrame<Derived, Skeleton, Provider> {
  using Base = ServantFrame<Derived, Skeleton, Provider>;

 public:
  static VariantRun<Derived> variantOp(const char* op) {
    return findVariantOp<Derived>(op,
                                  {{"_get_id", variantCall<Derived, &Provider::get_Id>},
                                   {"_set_id", variantCall<Derived, &Provider::put_Id>}},
                                  &Base::variantOp);
  }

  CORBA::WChar* name() override { return this->stringResult(&Provider::get_Name); }
  CORBA::Long type() override { return this->longResult(&Provider::get_Type); }
  CORBA::WChar* help() override { return this->stringResult(&Provider::get_Help); }
  KelProv::Variant* id() override { return this->variantResult(&Provider::get_Id); }
  void id(const KelProv::Variant& v) override { this->invoke(&Provider::put_Id, v); }
};
