// Typed values as written on the command line and printed as results:
//   i4:42  i2:7  i1:-5  ui1:200  ui2:7  ui4:7  r4:1.5  r8:1.5  cy:12.3456  bool:true
//   bstr:text  error:0x80004005  date:2024-05-01T12:30:00 (or date:45413.5)  empty  null
//   [r8:1,2,3]  [bstr:a,b]  [i4:]  [variant:i4:1,bstr:x]
// Inside brackets a backslash escapes ',' ']' and '\'. A variant element may be an array,
// written escaped: [variant:[i4:1\,2\],bstr:x].
#pragma once

#include <KelProv.hh>

#include <win/holders.h>

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

// Throws std::invalid_argument for text that is not a typed value. The VARIANT is what
// the client codec sends.
VariantVar parseValue(std::string_view text);
// The same text and JSON for the ORB's Variant (names, messages) and for a VARIANT the
// client codec read.
std::string formatValue(const KelProv::Variant& v);
std::string formatValue(const VARIANT& v);
// {"type": "i4", "value": 42, "text": "i4:42"}; arrays {"type": "[bstr]", "value": [...]}.
nlohmann::json valueJson(const KelProv::Variant& v);
nlohmann::json valueJson(const VARIANT& v);
