// How pelorusctl names what went wrong.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstdint>
#include <string>

// "E_INVALIDARG (0x80070057)" for the common codes, "0x80041234" for the others.
std::string hresultText(std::uint32_t hr);

// A BAD_OPERATION as its HRESULT, other system exceptions by name and minor code,
// user exceptions by name.
std::string describe(const CORBA::Exception& e);
