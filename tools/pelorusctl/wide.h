// UTF-8 text <-> CORBA wide strings, which hold one UTF-16 unit per CORBA::WChar.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>
#include <string_view>

// Ill-formed UTF-8, lone surrogates and units above 0xFFFF become U+FFFD.
CORBA::WChar* toWide(std::string_view utf8);
std::string fromWide(const CORBA::WChar* wide);
