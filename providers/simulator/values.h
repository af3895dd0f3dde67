// Values the simulator hands out, and the call-log text of the arguments it receives.
#pragma once

#include <string>
#include <vector>

#include <win/oleauto.h>

namespace sim {

// A BSTR as "text" (quotes and backslashes escaped) or null, a LONG as its number, a
// FLOAT as float:1.5 (never widened), a VARIANT as vt=N:value.
std::u16string describe(BSTR text);
std::u16string describe(LONG number);
std::u16string describe(FLOAT number);
std::u16string describe(const VARIANT& value);

// VT_ARRAY|VT_BSTR, lower bound 0, one element per string.
HRESULT makeStringArray(const std::vector<std::u16string>& items, VARIANT* out);
HRESULT copyBstr(BSTR source, BSTR* out);

// What the special answer forms stand for: a VT_DISPATCH simulator object, a 2x3
// VT_ARRAY|VT_I4, and a VT_ARRAY|VT_I4 of three elements with lower bound 1.
HRESULT makeDispatchValue(VARIANT* out);
HRESULT makeTwoDimensional(VARIANT* out);
HRESULT makeLowerBoundOne(VARIANT* out);

}  // namespace sim
