// The parsed form of a type library description, shared by the type library sources.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <win/typelib.h>

namespace platform::typelib {

struct ParamType {
  VARTYPE vt = VT_EMPTY;  // the value's type, or the pointee's when pointer
  bool pointer = false;
};
struct Param {
  std::string name;
  ParamType type;
  USHORT flags = PARAMFLAG_FIN;
  std::optional<std::string> defaultText;  // checked to convert to the type
};
struct Method {
  std::string name, help;
  MEMBERID id = 0;
  std::vector<Param> params;
};
struct TypeEntry {
  TYPEKIND kind = TKIND_INTERFACE;
  std::string name, help, base;  // base: the parent interface, or a coclass's default one
  GUID guid{};
  WORD flags = 0;
  std::vector<Method> methods;
};
struct Library {
  std::string name, help;
  GUID guid{};
  WORD major = 0, minor = 0;
  LCID lcid = 0;
  std::vector<TypeEntry> types;
};

// nullopt for a text outside the form.
std::optional<Library> parse(const std::string& text);

// A default text as a value of the parameter's type.
HRESULT defaultValue(const Param& param, VARIANT& value);

BSTR toBstr(const std::string& text);
std::optional<std::string> toUtf8(LPCOLESTR text);
bool sameName(LPCOLESTR a, const std::string& b);

}  // namespace platform::typelib
