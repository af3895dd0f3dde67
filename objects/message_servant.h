/*
 * Serves an IKelMessage as the CORBA Message object, which EventSink::forward hands out and passes
 * to the client's onMessage. Calls go to the COM method through the inherited invoke and result
 * helpers.
 */
#pragma once

#include <kel/kel_provider.h>

#include "servant_frame.h"

class MessageServant : public ServantFrame<MessageServant, POA_KelProv::Message, IKelMessage> {
  using P = IKelMessage;

 public:
  /* Lists the operations that carry a Variant: reply takes one in, the two getters return one. An
     entry must name the same COM method as its override below. */
  static VariantRun<MessageServant> variantOp(const char* op) {
    return findVariantOp<MessageServant>(
        op,
        {{"reply", variantCall<MessageServant, &P::Reply>},
         {"_get_dateTime", variantCall<MessageServant, &P::get_DateTime>},
         {"_get_value", variantCall<MessageServant, &P::get_Value>}},
        &ServantFrame::variantOp);
  }

  void clear() override { invoke(&P::Clear); }
  void reply(const KelProv::Variant& data) override { invoke(&P::Reply, data); }

  KelProv::Variant* dateTime() override { return variantResult(&P::get_DateTime); }
  CORBA::WChar* description() override { return stringResult(&P::get_Description); }
  CORBA::WChar* destination() override { return stringResult(&P::get_Destination); }
  CORBA::Long number() override { return longResult(&P::get_Number); }
  CORBA::WChar* source() override { return stringResult(&P::get_Source); }
  KelProv::Variant* value() override { return variantResult(&P::get_Value); }
};
