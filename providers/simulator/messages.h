// Messages the simulator raises: the message objects, and their delivery to the sinks
// advised on connection points, by OnMessage through the function table or, with the
// option omitted, through IDispatch::Invoke. Every delivery's HRESULT is recorded for
// "sim.events".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kel/kel_provider.h>
#include <win/holders.h>

#include "object.h"
#include "values.h"

namespace sim {

struct MessageContent {
  std::u16string description;
  std::optional<std::u16string> source;  // none: a null BSTR
  std::u16string destination;
  VariantVar value;
};

// Number: a sequence of the process. dateTime: when it was made. Clear empties the
// description and the value; Reply keeps a copy of its data as the value.
class Message final : public Object<IKelMessage> {
 public:
  explicit Message(MessageContent content);

  STDMETHOD(get_DateTime)(VARIANT* dateTime) override;
  STDMETHOD(get_Description)(BSTR* description) override;
  STDMETHOD(get_Destination)(BSTR* destination) override;
  STDMETHOD(get_Number)(LONG* number) override;
  STDMETHOD(get_Source)(BSTR* source) override;
  STDMETHOD(get_Value)(VARIANT* value) override;
  STDMETHOD(Clear)() override;
  STDMETHOD(Reply)(VARIANT data) override;

 private:
  const LONG number_;
  const Stamp stamp_;
  std::mutex mutex_;
  MessageContent content_;
};

// Delivers one new message to each sink, in turn, and gives the HRESULT of each call.
// Without an option the call goes through IDispatch::Invoke with only the message, so
// the sink's default applies.
std::vector<HRESULT> deliver(const std::vector<ComPtr<IKelEvents>>& sinks, MessageContent content,
                             std::optional<LONG> option);

// "sim.raise": count messages from each of threads threads started together, to every
// sink in the process; VT_ARRAY|VT_I4 of the HRESULTs in the order the calls returned.
HRESULT raiseFromThreads(LONG count, LONG threads, std::optional<LONG> option,
                         const VARIANT& value, VARIANT* result);

}  // namespace sim
