#include "hresult.h"

#include <cstdio>

#include <win/types.h>

namespace {

struct Named {
  HRESULT hr;
  const char* name;
};

#define NAMED(code) {code, #code}
constexpr Named kNames[] = {
    NAMED(S_OK), NAMED(S_FALSE), NAMED(E_NOTIMPL), NAMED(E_NOINTERFACE), NAMED(E_POINTER),
    NAMED(E_ABORT), NAMED(E_FAIL), NAMED(E_UNEXPECTED), NAMED(E_ACCESSDENIED),
    NAMED(E_HANDLE), NAMED(E_OUTOFMEMORY), NAMED(E_INVALIDARG),
    NAMED(DISP_E_UNKNOWNINTERFACE), NAMED(DISP_E_MEMBERNOTFOUND), NAMED(DISP_E_PARAMNOTFOUND),
    NAMED(DISP_E_TYPEMISMATCH), NAMED(DISP_E_UNKNOWNNAME), NAMED(DISP_E_BADVARTYPE),
    NAMED(DISP_E_EXCEPTION), NAMED(DISP_E_OVERFLOW), NAMED(DISP_E_BADINDEX),
    NAMED(DISP_E_BADPARAMCOUNT), NAMED(CLASS_E_NOAGGREGATION),
    NAMED(CLASS_E_CLASSNOTAVAILABLE), NAMED(REGDB_E_CLASSNOTREG), NAMED(CO_E_NOTINITIALIZED),
    NAMED(CO_E_CLASSSTRING), NAMED(CO_E_DLLNOTFOUND), NAMED(CONNECT_E_NOCONNECTION),
    NAMED(CONNECT_E_ADVISELIMIT), NAMED(CONNECT_E_CANNOTCONNECT),
};
#undef NAMED

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

std::string hresultText(std::uint32_t hr) {
  for (const Named& n : kNames)
    if (static_cast<std::uint32_t>(n.hr) == hr) return std::string(n.name) + " (" + hex(hr) + ")";
  return hex(hr);
}

std::string describe(const CORBA::Exception& e) {
  if (auto* bad = CORBA::BAD_OPERATION::_downcast(&e)) return hresultText(bad->minor());
  if (auto* sys = CORBA::SystemException::_downcast(&e)) {
    const char* minor = sys->NP_minorString();
    return std::string(sys->_name()) + " (" + (minor ? minor : hex(sys->minor())) + ")";
  }
  return e._name();
}
