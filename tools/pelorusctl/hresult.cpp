/*
 * Names a CORBA exception by testing the narrower type first: BAD_OPERATION is itself a
 * SystemException, so the second test would catch it too.
 */
#include "hresult.h"

#include <cstdio>

#include <win/trace.h>

std::string describe(const CORBA::Exception& e) {
  if (auto* bad = CORBA::BAD_OPERATION::_downcast(&e))
    return platform::hresultName(static_cast<HRESULT>(bad->minor()));
  if (auto* sys = CORBA::SystemException::_downcast(&e)) {
    // Null when the ORB knows no name for the minor code; the hex number is then shown.
    const char* minor = sys->NP_minorString();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(sys->minor()));
    return std::string(sys->_name()) + " (" + (minor ? minor : hex) + ")";
  }
  return e._name();
}
