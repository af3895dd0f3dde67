// Values the simulator hands out, and the call-log text of the arguments it receives.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <win/oleauto.h>

namespace sim {

// Appends the call-log text of a value: a BSTR as "text" (quotes and backslashes
// escaped) or null, a LONG as its number, a FLOAT as float:1.5 (never widened), a
// VARIANT as vt=N:value.
void describeInto(std::u16string& out, BSTR text);
void describeInto(std::u16string& out, LONG number);
void describeInto(std::u16string& out, FLOAT number);
void describeInto(std::u16string& out, const VARIANT& value);
std::u16string describe(const VARIANT& value);

// VT_ARRAY|VT_BSTR, lower bound 0, one element per string.
HRESULT makeStringArray(const std::vector<std::u16string>& items, VARIANT* out);
HRESULT copyBstr(BSTR source, BSTR* out);
HRESULT makeBstr(std::u16string_view text, BSTR* out);
std::u16string textOf(BSTR text);  // a null BSTR reads as ""
std::u16string_view viewOf(BSTR text);  // the same, without a copy

// Values of the simulated state.
HRESULT makeText(std::u16string_view text, VARIANT* out);
void makeLong(LONG value, VARIANT* out);
void makeBool(bool value, VARIANT* out);
// A one-dimensional array, lower bound 0, of VT_R8 or VT_R4 elements.
HRESULT makeNumberArray(VARTYPE elementType, std::span<const double> items, VARIANT* out);

// The number a numeric VARIANT holds (integers, VT_R4, VT_R8), or nothing.
std::optional<double> numberOf(const VARIANT& value);
// The numbers of a one-dimensional array of numbers (or of VARIANTs holding numbers)
// with at most `limit` elements, or nothing.
std::optional<std::vector<double>> numbersOf(const VARIANT& value, std::size_t limit);

// A point in time as the controller reports it: VT_DATE to the whole second (days since
// 1899-12-30, UTC) and the microseconds within that second.
struct Stamp {
  DATE date = 0;
  LONG microsecond = 0;
};
Stamp stampOf(long long seconds, long nanoseconds);
Stamp now();

// What the special answer forms stand for: a VT_DISPATCH simulator object, a 2x3
// VT_ARRAY|VT_I4, and a VT_ARRAY|VT_I4 of three elements with lower bound 1.
HRESULT makeDispatchValue(VARIANT* out);
HRESULT makeTwoDimensional(VARIANT* out);
HRESULT makeLowerBoundOne(VARIANT* out);

}  // namespace sim
