// Strings between the ORB and the provider. The ORB holds one UTF-16 unit in each
// CORBA::WChar, so wstring and BSTR convert unit for unit: a character outside the BMP
// travels as its surrogate pair, and lone surrogates pass unchanged.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstddef>
#include <string>

#include <win/oleauto.h>

// A new BSTR with the units up to the terminator; "" and null give an empty BSTR. A
// wchar_t above 0xFFFF (only possible from local code) becomes its surrogate pair, one
// outside Unicode U+FFFD. Null only when memory runs out.
BSTR toBstr(const CORBA::WChar* text);

// A new wstring (CORBA::wstring_alloc) with the units up to the first null; null gives "".
CORBA::WChar* toWString(BSTR text);

// The units of `text` before its first null (or all of them).
UINT unitsBeforeNull(BSTR text);

// A wstring read from `in` into a new BSTR, and a BSTR's units before its first null
// written as one: what the ORB reads and writes, byte for byte, raising what it raises.
// In UTF-16 (GIOP 1.2's wide code set) the units go straight between the stream and the
// BSTR, with no wstring between; in any other they take the ORB's own conversion.
// Reading gives null only when memory runs out.
BSTR unmarshalBstr(cdrStream& in);
void marshalBstr(cdrStream& out, BSTR text);
// Where that wstring ends when written from `offset` into a stream with the code sets of
// `codeSets`.
std::size_t marshalledBstrEnd(const cdrStream& codeSets, std::size_t offset, BSTR text);

// Text in the ANSI code page (UTF-8) as a new BSTR; null gives an empty BSTR.
BSTR ansiToBstr(const char* text);

// Null-terminated UTF-16 text in the ANSI code page; null gives "".
std::string wideToAnsi(const OLECHAR* text);
