// The client's kit: any operation of the KelProv IDL that carries a Variant, called with
// its Variants written and read by the gateway's own codec, straight between the ORB's
// stream and a VARIANT. The generated stubs build and read one CORBA::Any per array
// element; this builds none, so a large array costs the client about what it costs the
// gateway. The bytes on the wire are the same as the stubs', so either may call any
// gateway.
//
//   VariantVar result;
//   kel::client::execute(extension, L"echo", param.in(), *result.get());
//   kel::client::call(robot, "move", {CORBA::Long{1}, data.in(), L""}, nullptr);
//   kel::client::getAttribute(variable, "value", *value.get());
//
// Failures raise what the stubs raise: the ORB's system exceptions, and the gateway's own
// as CORBA::BAD_OPERATION whose minor code is the provider's HRESULT. Besides, a VARIANT
// the gateway could not take (a type or shape it refuses) raises CORBA::BAD_PARAM,
// COMPLETED_NO, with the HRESULT as its minor code before anything is sent, and a reply
// whose Variant is not one the gateway writes raises CORBA::MARSHAL, COMPLETED_YES
// (CORBA::NO_MEMORY when it would hold far more than its size). The target must be an
// object of another process, as the gateway's are: one served by the calling process
// itself raises CORBA::NO_IMPLEMENT.
#pragma once

#include <omniORB4/CORBA.h>

#include <initializer_list>

#include <win/oleauto.h>

namespace kel::client {

// One in-argument, as the IDL types it: a Variant (a VARIANT, read as the gateway would
// read it), a wstring (wide or UTF-16 text; null is ""), a long or a float. It borrows
// what it refers to for the call.
class Argument {
 public:
  Argument(const VARIANT& value) : kind_(Kind::Variant) { as_.variant = &value; }
  Argument(const CORBA::WChar* text) : kind_(Kind::WideText) { as_.wide = text; }
  Argument(const OLECHAR* text) : kind_(Kind::Utf16Text) { as_.utf16 = text; }
  Argument(CORBA::Long number) : kind_(Kind::Long) { as_.number = number; }
  Argument(CORBA::Float number) : kind_(Kind::Float) { as_.real = number; }

  // S_OK when the argument can be sent, else why not (nothing is allocated).
  HRESULT check() const;
  void write(cdrStream& out) const;

 private:
  enum class Kind { Variant, WideText, Utf16Text, Long, Float };
  Kind kind_;
  union {
    const VARIANT* variant;
    const CORBA::WChar* wide;
    const OLECHAR* utf16;
    CORBA::Long number;
    CORBA::Float real;
  } as_;
};

// Calls `operation` on `target`: an IDL operation by its name ("execute",
// "getVariableNames"), an attribute as "_get_NAME" or "_set_NAME". The arguments go in
// the IDL's order. When `result` is not null the operation returns a Variant, which goes
// into *result (cleared first; VT_EMPTY when the call fails); null, it returns void.
void call(CORBA::Object_ptr target, const char* operation, std::initializer_list<Argument> arguments,
          VARIANT* result);

// Variant execute(in wstring command, in Variant param), of every interface that has it.
void execute(CORBA::Object_ptr target, const CORBA::WChar* command, const VARIANT& param,
             VARIANT& result);
// A Variant attribute ("value", "id", "dateTime", ...) read and written.
void getAttribute(CORBA::Object_ptr target, const char* attribute, VARIANT& value);
void setAttribute(CORBA::Object_ptr target, const char* attribute, const VARIANT& value);

}  // namespace kel::client
