/*
 * Converts between UTF-8 and CORBA wide strings by way of UTF-16, so a character above U+FFFF
 * takes two elements.
 */
#include "wide.h"

#include <cstdint>

#include <win/codepage.h>

// The platform's codec does the work; CORBA::WChar only widens each UTF-16 unit.
CORBA::WChar* toWide(std::string_view utf8) {
  const std::u16string units = platform::utf8ToUtf16(utf8);
  // wstring_alloc adds room for the terminator itself; the caller must free the result.
  CORBA::WChar* out = CORBA::wstring_alloc(static_cast<CORBA::ULong>(units.size()));
  for (std::size_t k = 0; k < units.size(); ++k) out[k] = units[k];
  out[units.size()] = 0;
  return out;
}

std::string fromWide(const CORBA::WChar* wide) {
  std::u16string units;
  // A null pointer reads as empty text.
  for (const CORBA::WChar* p = wide; p && *p; ++p)
    units += static_cast<std::uint32_t>(*p) > 0xFFFF ? u'\xFFFD' : static_cast<char16_t>(*p);
  return platform::utf16ToUtf8(units);
}
