// What a caught exception was, in one line, for traces and error messages.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstdio>
#include <exception>
#include <string>

#include <win/trace.h>

// A BAD_OPERATION as the HRESULT it carries ("E_FAIL (0x80004005)"), other system
// exceptions by name and minor code ("TRANSIENT (TRANSIENT_ConnectFailed)"), user
// exceptions by name.
inline std::string exceptionText(const CORBA::Exception& e) {
  if (auto* bad = CORBA::BAD_OPERATION::_downcast(&e))
    return platform::hresultName(static_cast<HRESULT>(bad->minor()));
  if (auto* sys = CORBA::SystemException::_downcast(&e)) {
    if (const char* minor = sys->NP_minorString()) return std::string(sys->_name()) + " (" + minor + ")";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(sys->minor()));
    return std::string(sys->_name()) + " (" + hex + ")";
  }
  return e._name();
}

// The exception being handled, for a catch (...) that maps it.
inline std::string currentExceptionText() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "no exception";
  try {
    std::rethrow_exception(current);
  } catch (const CORBA::Exception& e) {
    return exceptionText(e);
  } catch (const std::exception& e) {
    return std::string("C++ exception: ") + e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}
