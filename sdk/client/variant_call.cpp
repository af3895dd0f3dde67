#include <kel/client/variant_call.h>

#include <omniORB4/callDescriptor.h>
#include <omniORB4/omniObjRef.h>

#include <cstring>
#include <string>

#include "bridge/variant_codec.h"

namespace kel::client {

HRESULT Argument::check() const {
  return kind_ == Kind::Variant ? checkEncodable(*as_.variant) : S_OK;
}

void Argument::write(cdrStream& out) const {
  switch (kind_) {
    case Kind::Variant:
      encodeRequestVariant(out, *as_.variant);
      return;
    case Kind::WideText: {
      static const CORBA::WChar kEmpty[] = {0};
      out.marshalWString(as_.wide ? as_.wide : kEmpty);
      return;
    }
    case Kind::Utf16Text: {  // widened unit for unit, as the ORB holds UTF-16
      std::size_t length = 0;
      while (as_.utf16 && as_.utf16[length] != 0) ++length;
      CORBA::WString_var wide = CORBA::wstring_alloc(static_cast<CORBA::ULong>(length));
      for (std::size_t i = 0; i < length; ++i) wide[i] = as_.utf16[i];
      wide[length] = 0;
      out.marshalWString(wide.in());
      return;
    }
    case Kind::Long:
      as_.number >>= out;
      return;
    case Kind::Float:
      as_.real >>= out;
      return;
  }
}

namespace {

// The request written from the arguments and the reply's Variant read into the
// caller's VARIANT, both by the codec; the ORB does the rest of the call (connection,
// code sets, retries, exceptions) as for a generated stub.
class CodecCall final : public omniCallDescriptor {
 public:
  CodecCall(const char* operation, std::initializer_list<Argument> arguments, VARIANT* result)
      : omniCallDescriptor(&refuseLocal, operation, std::strlen(operation) + 1, false, nullptr, 0,
                           false),
        arguments_(arguments),
        result_(result) {}

  void marshalArguments(cdrStream& out) override {
    for (const Argument& argument : arguments_) argument.write(out);
  }
  void unmarshalReturnedValues(cdrStream& in) override {
    if (!result_) return;
    HRESULT hr = decodeReplyVariant(in, *result_);
    if (hr == E_OUTOFMEMORY) throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_YES);
    if (FAILED(hr)) throw CORBA::MARSHAL(0, CORBA::COMPLETED_YES);
  }

 private:
  // The object lives in this process: its servant would take the ORB's own Variant,
  // which this call never builds.
  static void refuseLocal(omniCallDescriptor*, omniServant*) {
    throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
  }

  std::initializer_list<Argument> arguments_;
  VARIANT* result_;
};

}  // namespace

void call(CORBA::Object_ptr target, const char* operation, std::initializer_list<Argument> arguments,
          VARIANT* result) {
  if (result) {
    HRESULT hr = VariantClear(result);
    if (FAILED(hr)) throw CORBA::BAD_PARAM(static_cast<CORBA::ULong>(hr), CORBA::COMPLETED_NO);
  }
  if (CORBA::is_nil(target)) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
  for (const Argument& argument : arguments)
    if (HRESULT hr = argument.check(); FAILED(hr))
      throw CORBA::BAD_PARAM(static_cast<CORBA::ULong>(hr), CORBA::COMPLETED_NO);
  CodecCall descriptor(operation, arguments, result);
  target->_PR_getobj()->_invoke(descriptor);
}

void execute(CORBA::Object_ptr target, const CORBA::WChar* command, const VARIANT& param,
             VARIANT& result) {
  call(target, "execute", {command, param}, &result);
}

void getAttribute(CORBA::Object_ptr target, const char* attribute, VARIANT& value) {
  std::string operation = std::string("_get_") + attribute;
  call(target, operation.c_str(), {}, &value);
}

void setAttribute(CORBA::Object_ptr target, const char* attribute, const VARIANT& value) {
  std::string operation = std::string("_set_") + attribute;
  call(target, operation.c_str(), {value}, nullptr);
}

}  // namespace kel::client
