// Strings between the ORB and the provider. The ORB holds one UTF-16 unit in each
// CORBA::WChar, so wstring and BSTR convert unit for unit: a character outside the BMP
// travels as its surrogate pair, and lone surrogates pass unchanged.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

#include <win/oleauto.h>

// A new BSTR with the units up to the terminator; "" and null give an empty BSTR. A
// wchar_t above 0xFFFF (only possible from local code) becomes its surrogate pair, one
// outside Unicode U+FFFD. Null only when memory runs out.
BSTR toBstr(const CORBA::WChar* text);

// A new wstring (CORBA::wstring_alloc) with the units up to the first null; null gives "".
CORBA::WChar* toWString(BSTR text);

// Text in the ANSI code page (UTF-8) as a new BSTR; null gives an empty BSTR.
BSTR ansiToBstr(const char* text);

// Null-terminated UTF-16 text in the ANSI code page; null gives "".
std::string wideToAnsi(const OLECHAR* text);
