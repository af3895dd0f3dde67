// How pelorusctl names what went wrong.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

// A BAD_OPERATION as its HRESULT, other system exceptions by name and minor code,
// user exceptions by name.
std::string describe(const CORBA::Exception& e);
