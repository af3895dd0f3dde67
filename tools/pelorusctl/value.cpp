/*
 * Converts typed values between TYPE:VALUE text, VARIANTs, the ORB's Variant and JSON. On the way
 * in, parseValue sends a scalar through putScalar, or splits a bracketed array, parses its
 * elements and copies their bytes into a SAFEARRAY. On the way out, the templates formatAny and
 * jsonAny serve both value forms, reaching the data through the overloads of extract, extractText,
 * count and element. Both directions share the kTypes table, so printed type names can be parsed
 * again. Bad text throws std::invalid_argument, while a value whose content does not match its
 * type prints as "?" or becomes a JSON null.
 */
#include "value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include <win/codepage.h>

#include "wide.h"

namespace {

// A flag added to the element's code: an array of i4 has type 0x2003.
constexpr CORBA::Short kArray = 0x2000;
constexpr CORBA::Short kVariant = 12;

struct TypeName {
  CORBA::Short vt;
  const char* name;
};
constexpr TypeName kTypes[] = {
    {0, "empty"}, {1, "null"},  {2, "i2"},    {3, "i4"},     {4, "r4"},
    {5, "r8"},    {6, "cy"},    {7, "date"},  {8, "bstr"},   {10, "error"},
    {11, "bool"}, {16, "i1"},   {17, "ui1"},  {18, "ui2"},   {19, "ui4"},
    {kVariant, "variant"},
};

// Returns null for a code outside the table, which typeText turns into a number. putScalar can use
// the result directly because its codes come from typeCode.
const char* typeName(CORBA::Short vt) {
  for (const TypeName& t : kTypes)
    if (t.vt == vt) return t.name;
  return nullptr;
}

CORBA::Short typeCode(std::string_view name) {
  for (const TypeName& t : kTypes)
    if (name == t.name) return t.vt;
  throw std::invalid_argument("unknown type: " + std::string(name));
}

[[noreturn]] void badValue(const char* type, std::string_view text) {
  throw std::invalid_argument("not a valid " + std::string(type) + " value: " +
                              std::string(text));
}

// Decimal, or hexadecimal with 0x; the whole text, within [lo, hi].
long long parseInteger(std::string_view s, long long lo, long long hi, const char* type) {
  std::string_view digits = s;
  bool negative = !digits.empty() && digits[0] == '-';
  // The sign goes before the 0x test, so "-0x10" reads as -16. A second minus then fails, as
  // from_chars takes no sign for an unsigned type.
  if (negative) digits.remove_prefix(1);
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  unsigned long long magnitude = 0;
  // from_chars stops at the first character it cannot use, hence the comparison of end with the
  // end of the text: "12a" is refused rather than read as 12.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Every range asked for lies well within 2^62, so the sign change cannot overflow.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > (1ull << 62))
    badValue(type, s);
  long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (v < lo || v > hi) badValue(type, s);
  return v;
}

template <class F>
F parseFloat(std::string_view s, const char* type) {
  F v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) badValue(type, s);
  return v;
}

template <class F>
std::string floatText(F v) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back to the same value, so
  // an r4 of 0.1 prints as 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// Currency: a decimal with at most four fraction digits, stored times 10000.
long long parseCurrency(std::string_view s) {
  std::string_view whole = s, fraction;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    fraction = s.substr(dot + 1);
  }
  if (fraction.size() > 4 || fraction.find_first_not_of("0123456789") != std::string_view::npos)
    badValue("cy", s);
  // Taken from the text because the integer loses it: "-0.5" has whole units of 0, and only this
  // flag makes the result -5000.
  bool negative = !whole.empty() && whole[0] == '-';
  // One unit below the largest quotient, so that units * 10000 plus four fraction digits cannot
  // overflow.
  constexpr long long kMax = std::numeric_limits<long long>::max() / 10000 - 1;
  long long units = whole == "-" || whole.empty() ? 0 : parseInteger(whole, -kMax, kMax, "cy");
  // ".5" and "-.5" are accepted, but at least one digit is needed: "", "-", "." and "-." are
  // refused.
  if (units == 0 && fraction.empty() && (whole.empty() || whole == "-")) badValue("cy", s);
  long long frac = 0;
  // Missing digits count as zero: "1.5" gives 5000 here and 15000 in all, and "-1.25" gives
  // -12500.
  for (size_t k = 0; k < 4; ++k) frac = frac * 10 + (k < fraction.size() ? fraction[k] - '0' : 0);
  return units * 10000 + (negative ? -frac : frac);
}

std::string currencyText(long long v) {
  // Negated as unsigned, because the lowest long long has no positive counterpart.
  unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : v;
  std::string text = (v < 0 ? "-" : "") + std::to_string(mag / 10000);
  if (unsigned long long frac = mag % 10000) {
    char buf[8];
    // The padding keeps leading zeros: 10500 leaves 500, written ".0500" and then trimmed to give
    // "1.05". The trimming stops before the dot because the fraction is not zero.
    std::snprintf(buf, sizeof buf, ".%04llu", frac);
    text += buf;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

// Automation dates count days from 1899-12-30; the fraction is the time of day, taken
// as positive also before that day.
constexpr long long kEpochDays = -25569;  // 1899-12-30 in days from 1970-01-01

// Gives the days from 1970-01-01 in the Gregorian calendar. Years are counted from March, which
// puts the leap day at the end, and grouped into eras of 400 years or 146097 days. For 1970-01-01
// the year becomes 1969, era 4, day 135080 of the era: 584388 + 135080 - 719468 = 0.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years. Day 0 becomes 719468, which is
// era 4 and day 135080; that is year 369 of the era, day 306, and so 1970-01-01 once January is
// moved to the next year.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division rounds toward zero, so negative days are shifted first to land in the era below.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

double parseDate(std::string_view s) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0;
  double sec = 0;
  char tail = 0;
  std::string text(s);
  // The %c catches whatever follows the date: 3 conversions mean a bare date, 4 a date with a
  // tail. Fewer than 3 mean the text is no calendar date, and it is read as a plain day number
  // such as 45000.5.
  int n = std::sscanf(text.c_str(), "%d-%u-%u%c", &y, &mo, &d, &tail);
  if (n < 3) return parseFloat<double>(s, "date");
  if (n == 4) {
    // Records where the minutes end. Neither %n nor the skipped fields count in the result of
    // sscanf, so success is 2.
    int consumed = 0;
    if (tail != 'T' ||
        std::sscanf(text.c_str(), "%*d-%*u-%*uT%u:%u%n", &h, &mi, &consumed) != 2)
      badValue("date", s);
    std::string_view rest = s.substr(static_cast<size_t>(consumed));
    if (!rest.empty()) {
      if (rest[0] != ':') badValue("date", s);
      // Read as a floating-point number so that seconds may have a fraction, as in 12:30:05.250.
      sec = parseFloat<double>(rest.substr(1), "date");
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec < 0 || sec >= 60)
    badValue("date", s);
  long long days = daysFromCivil(y, mo, d) - kEpochDays;
  double time = (h * 3600 + mi * 60 + sec) / 86400.0;
  // Before the epoch the time is added away from zero: 1899-12-29T06:00 is day -1 with 0.25,
  // stored as -1.25.
  return days >= 0 ? days + time : days - time;
}

std::string dateText(double v) {
  // Printed as a bare number, which parseDate also accepts.
  if (!std::isfinite(v) || std::fabs(v) > 2958466.0) return floatText(v);
  // Truncating toward zero separates day and time on both sides of the epoch: -1.25 gives day -1
  // and 0.25, which is 06:00.
  double whole = std::trunc(v);
  long long ms = std::llround(std::fabs(v - whole) * 86400000.0);
  long long days = static_cast<long long>(whole);
  if (ms >= 86400000) {  // rounded up to midnight
    ms = 0;
    days += v < 0 ? -1 : 1;
  }
  long long y;
  unsigned m, d;
  civilFromDays(days + kEpochDays, y, m, d);
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
  // Midnight prints the date alone, and milliseconds appear only when there are some: 1.5 prints
  // as 1899-12-31T12:00:00.
  if (ms) {
    len += std::snprintf(buf + len, sizeof buf - len, "T%02lld:%02lld:%02lld", ms / 3600000,
                         ms / 60000 % 60, ms / 1000 % 60);
    if (ms % 1000) std::snprintf(buf + len, sizeof buf - len, ".%03lld", ms % 1000);
  }
  return buf;
}

// The scalar of type vt written as `s`, stored as a VARIANT stores it.
void putScalar(VARIANT& v, CORBA::Short vt, std::string_view s) {
  const char* type = typeName(vt);
  switch (vt) {
    case 0: case 1:
      if (!s.empty()) badValue(type, s);
      break;
    case 2: v.iVal = static_cast<SHORT>(parseInteger(s, -32768, 32767, type)); break;
    case 3: v.lVal = static_cast<LONG>(parseInteger(s, INT32_MIN, INT32_MAX, type)); break;
    case 4: v.fltVal = parseFloat<FLOAT>(s, type); break;
    case 5: v.dblVal = parseFloat<DOUBLE>(s, type); break;
    case 6: v.cyVal.int64 = parseCurrency(s); break;
    case 7: v.date = parseDate(s); break;
    case 8: {
      std::u16string units = platform::utf8ToUtf16(s);
      // Copies the units into a string that v owns from then on. The explicit length lets the text
      // contain zero units.
      v.bstrVal = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
      if (!v.bstrVal) throw std::bad_alloc();
      break;
    }
    case 10:  // status codes are usually written unsigned
      // 0x80004005 is 2147500037, beyond a signed 32-bit value; the cast keeps its bits and makes
      // it -2147467259.
      v.scode = static_cast<SCODE>(parseInteger(s, INT32_MIN, UINT32_MAX, type));
      break;
    case 11:
      // True is stored as -1, with all bits set. Other numbers are accepted and kept as they are.
      v.boolVal = static_cast<VARIANT_BOOL>(s == "true" ? -1 : s == "false" ? 0
                                            : parseInteger(s, -32768, 32767, type));
      break;
    case 16: v.cVal = static_cast<CHAR>(parseInteger(s, -128, 127, type)); break;
    case 17: v.bVal = static_cast<BYTE>(parseInteger(s, 0, 255, type)); break;
    case 18: v.uiVal = static_cast<USHORT>(parseInteger(s, 0, 65535, type)); break;
    case 19: v.ulVal = static_cast<ULONG>(parseInteger(s, 0, UINT32_MAX, type)); break;
    default: throw std::invalid_argument(std::string(type) + " is not a scalar type");
  }
  // The type is set only after the conversion succeeded, so a throw leaves v with its former type
  // and no half-written value is taken for a real one.
  v.vt = static_cast<VARTYPE>(vt);
}

// The elements between "[TYPE:" and the closing bracket, split at unescaped ',' with
// the escapes undone; the closing bracket must end the text.
std::vector<std::string> splitElements(std::string_view text, size_t from) {
  std::vector<std::string> out(1);
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.back() += text[++i];
    } else if (text[i] == ']') {
      // An unescaped bracket in the middle of the text leaves the loop for the throw below, as
      // does text that runs out without one.
      if (i + 1 != text.size()) break;
      // Tells no elements from one: "[i4:]" is an empty array, and so is "[bstr:]", not an array
      // with one empty string.
      if (out.size() == 1 && out[0].empty()) out.clear();
      return out;
    } else if (text[i] == ',') {
      out.emplace_back();
    } else {
      out.back() += text[i];
    }
  }
  throw std::invalid_argument("not a valid array: " + std::string(text) + " (write [TYPE:a,b])");
}

// Protects exactly the characters that splitElements acts on. A nested array is escaped as a
// whole, so [i4:1,2] becomes [i4:1\,2\] inside its outer array, and each further level escapes the
// backslashes again.
std::string escapeElement(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == ',' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

VariantVar parseScalar(std::string_view text) {
  // Only the first colon separates, so "bstr:a:b" holds the text "a:b".
  size_t colon = text.find(':');
  std::string_view type = text.substr(0, colon);
  std::string_view body = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  CORBA::Short vt = typeCode(type);
  // Only empty and null, codes 0 and 1, may stand without a colon. "bstr:" has one and gives an
  // empty string.
  if (colon == std::string_view::npos && vt > 1)
    throw std::invalid_argument("missing value: " + std::string(text) + " (write TYPE:VALUE)");
  VariantVar v;
  putScalar(*v.get(), vt, body);
  return v;
}

// ---- a value read as the CORBA type its vt travels in: from the ORB's Variant (the
// names and messages) or from a VARIANT (what the codec read)

template <class T>
bool extract(const KelProv::Variant& v, T& out) {
  // The extraction from a CORBA Any fails when it holds another type, which scalarText reports
  // through its ok flag.
  return v.value >>= out;
}
bool extractText(const KelProv::Variant& v, std::string& out) {
  const CORBA::WChar* w = nullptr;
  if (!(v.value >>= w)) return false;
  out = fromWide(w);
  return true;
}
CORBA::ULong count(const KelProv::Variant& v) { return v.array.length(); }
const KelProv::Variant& element(const KelProv::Variant& v, CORBA::ULong i) { return v.array[i]; }

// Returns true so that the overloads below can chain it after their type test with &&, leaving out
// untouched when the test fails.
template <class T, class Field>
bool take(T& out, Field field) {
  out = static_cast<T>(field);
  return true;
}
// Each overload accepts the VARIANT types that travel as its CORBA type, so i1 and bool both come
// out as a Short. A bool can be read through iVal because the union's members share their storage.
bool extract(const VARIANT& v, CORBA::Short& out) {
  if (v.vt == VT_I1) return take(out, static_cast<signed char>(v.cVal));
  return (v.vt == VT_I2 || v.vt == VT_BOOL) && take(out, v.iVal);
}
bool extract(const VARIANT& v, CORBA::UShort& out) {
  if (v.vt == VT_UI1) return take(out, v.bVal);
  return v.vt == VT_UI2 && take(out, v.uiVal);
}
bool extract(const VARIANT& v, CORBA::Long& out) {
  return (v.vt == VT_I4 || v.vt == VT_ERROR) && take(out, v.lVal);
}
bool extract(const VARIANT& v, CORBA::ULong& out) { return v.vt == VT_UI4 && take(out, v.ulVal); }
bool extract(const VARIANT& v, CORBA::Float& out) { return v.vt == VT_R4 && take(out, v.fltVal); }
bool extract(const VARIANT& v, CORBA::Double& out) {
  return (v.vt == VT_R8 || v.vt == VT_DATE) && take(out, v.dblVal);
}
bool extract(const VARIANT& v, CORBA::LongLong& out) {
  return v.vt == VT_CY && take(out, v.cyVal.int64);
}
bool extractText(const VARIANT& v, std::string& out) {
  if (v.vt != VT_BSTR) return false;
  // A null BSTR is a valid empty string; SysStringLen gives 0 for it.
  std::u16string_view units(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
  out = platform::utf16ToUtf8(units.substr(0, units.find(u'\0')));  // as a wstring carries it
  return true;
}
CORBA::ULong count(const VARIANT& v) {
  // An array without data or with several dimensions counts as having no elements, so it prints as
  // "[i4:]" and element is not called on it.
  return v.parray && SafeArrayGetDim(v.parray) == 1 ? v.parray->rgsabound[0].cElements : 0;
}
// Element i of an array, borrowed (never cleared): a scalar element as a VARIANT of its type.
VARIANT element(const VARIANT& v, CORBA::ULong i) {
  // The step between elements comes from the array itself. The result points at the same strings
  // and inner arrays as the array does, so it must not outlive it.
  ULONG size = SafeArrayGetElemsize(v.parray);
  const auto* at = static_cast<const unsigned char*>(v.parray->pvData) + std::size_t{i} * size;
  VARIANT e{};
  auto type = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
  if (type == VT_VARIANT) {
    std::memcpy(&e, at, sizeof e);
  } else {
    e.vt = type;
    // The value fields of the union start at the same address, so copying the element's bytes
    // there fills the field that matches its type; the rest stays zero.
    std::memcpy(&e.llVal, at, std::min<std::size_t>(size, sizeof e.llVal));
  }
  return e;
}

// The scalar's text without its type prefix; empty when the value is not the expected
// CORBA type.
template <class V>
std::string scalarText(const V& v, bool& ok) {
  // An empty result can be a real value, such as an empty string, so callers have to look at ok.
  ok = true;
  CORBA::Short s; CORBA::UShort us; CORBA::Long l; CORBA::ULong ul;
  CORBA::Float f; CORBA::Double d; CORBA::LongLong ll;
  std::string text;
  switch (v.vt) {
    case 0: case 1: return "";
    case 2: case 16: if (extract(v, s)) return std::to_string(s); break;
    case 3: if (extract(v, l)) return std::to_string(l); break;
    case 4: if (extract(v, f)) return floatText(f); break;
    case 5: if (extract(v, d)) return floatText(d); break;
    case 6: if (extract(v, ll)) return currencyText(ll); break;
    case 7: if (extract(v, d)) return dateText(d); break;
    case 8: if (extractText(v, text)) return text; break;
    case 10:
      if (extract(v, l)) {
        char buf[16];
        // Eight hex digits, a form that putScalar reads back for this type.
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(l));
        return buf;
      }
      break;
    case 11:
      if (extract(v, s)) return s == -1 ? "true" : s == 0 ? "false" : std::to_string(s);
      break;
    case 17: case 18:
      // Tries the unsigned type first, then the signed one, so a small unsigned value carried as a
      // Short is still shown.
      if (extract(v, us)) return std::to_string(us);
      if (extract(v, s)) return std::to_string(s);
      break;
    case 19: if (extract(v, ul)) return std::to_string(ul); break;
  }
  ok = false;
  return "";
}

std::string typeText(CORBA::Short vt) {
  const char* name = typeName(vt);
  return name ? name : "vt" + std::to_string(vt);
}

// Writes text that parseValue can read back for the types in kTypes when the content can be
// extracted; an array nests by calling this again for its elements.
template <class V>
std::string formatAny(const V& v) {
  bool ok = true;
  auto vt = static_cast<CORBA::Short>(v.vt);
  if (vt & kArray) {
    auto type = static_cast<CORBA::Short>(vt & ~kArray);
    std::string out = "[" + typeText(type) + ":";
    for (CORBA::ULong i = 0, n = count(v); i < n; ++i) {
      if (i) out += ',';
      const auto& e = element(v, i);
      // The element needs its own type prefix when the array's type does not settle it, and the
      // finished text is then escaped as one element.
      if (type == kVariant || static_cast<CORBA::Short>(e.vt) != type) {
        out += escapeElement(formatAny(e));
      } else {
        std::string text = scalarText(e, ok);
        out += ok ? escapeElement(text) : "?";
      }
    }
    return out + "]";
  }
  std::string text = scalarText(v, ok);
  // These two have no value, and parseScalar takes them without a colon.
  if (vt <= 1) return typeText(vt);
  return typeText(vt) + ":" + (ok ? text : "?");
}

// The bare JSON value without its type. Empty, null, unknown types and content that cannot be
// extracted all become a JSON null.
template <class V>
nlohmann::json plainJson(const V& e) {
  using nlohmann::json;
  CORBA::Short s; CORBA::UShort us; CORBA::Long l; CORBA::ULong ul;
  CORBA::Float f; CORBA::Double d;
  switch (e.vt) {
    case 2: case 16: if (extract(e, s)) return s; break;
    case 3: if (extract(e, l)) return l; break;
    case 4: if (extract(e, f)) return f; break;
    case 5: if (extract(e, d)) return d; break;
    // Made unsigned so that a status code appears as 2147500037 rather than -2147467259.
    case 10: if (extract(e, l)) return static_cast<std::uint32_t>(l); break;
    case 11: if (extract(e, s)) return s == -1 ? json(true) : s == 0 ? json(false) : json(s); break;
    case 17: case 18:
      if (extract(e, us)) return us;
      if (extract(e, s)) return s;
      break;
    case 19: if (extract(e, ul)) return ul; break;
    case 6: case 7: case 8: {  // exact text rather than a rounded number
      bool ok = true;
      std::string text = scalarText(e, ok);
      if (ok) return text;
      break;
    }
  }
  return nullptr;
}

template <class V>
nlohmann::json jsonAny(const V& v) {
  using nlohmann::json;
  auto vt = static_cast<CORBA::Short>(v.vt);
  // A braced list of pairs that start with a string makes a JSON object, to which type and value
  // are added below.
  json out = {{"vt", vt}, {"text", formatAny(v)}};
  if (vt & kArray) {
    auto type = static_cast<CORBA::Short>(vt & ~kArray);
    json items = json::array();
    for (CORBA::ULong i = 0, n = count(v); i < n; ++i)
      items.push_back(type == kVariant ? jsonAny(element(v, i)) : plainJson(element(v, i)));
    out["type"] = "[" + typeText(type) + "]";
    out["value"] = items;
  } else {
    out["type"] = typeText(vt);
    out["value"] = plainJson(v);
  }
  return out;
}

}  // namespace

VariantVar parseValue(std::string_view text) {
  // No type name starts with a bracket, so the first character is enough to tell an array from a
  // scalar.
  if (text.empty() || text.front() != '[') return parseScalar(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    throw std::invalid_argument("array without element type: " + std::string(text));
  CORBA::Short type = typeCode(text.substr(1, colon - 1));
  if (type <= 1) throw std::invalid_argument("no arrays of " + std::string(typeName(type)));
  std::vector<std::string> items = splitElements(text, colon + 1);
  auto element = static_cast<VARTYPE>(type);
  // The owner frees the array, with the elements stored so far, when a later element fails to
  // parse.
  SafeArrayOwner array(SafeArrayCreateVector(element, 0, static_cast<ULONG>(items.size())));
  if (!array) throw std::bad_alloc();
  ULONG size = SafeArrayGetElemsize(array.get());
  auto* data = static_cast<unsigned char*>(array->pvData);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An element of a variant array may be an array itself, written escaped; each is
    // the array's once made, so a failure later frees it with the array.
    VariantVar e;
    if (type == kVariant)
      e = parseValue(items[i]);
    else
      putScalar(*e.get(), type, items[i]);
    // The byte copy hands the element's string or inner array over to the array, so e has to give
    // it up first; otherwise both would free it.
    VARIANT taken = e.detach();
    // A variant array stores whole VARIANTs, a typed array just the value bytes, which begin at
    // the union.
    const void* stored = type == kVariant ? static_cast<const void*>(&taken) : &taken.llVal;
    std::memcpy(data + i * size, stored, size);
  }
  VariantVar v;
  v->vt = static_cast<VARTYPE>(VT_ARRAY | element);
  // From here v owns the array and frees it when cleared.
  v->parray = array.release();
  return v;
}

std::string formatValue(const KelProv::Variant& v) { return formatAny(v); }
std::string formatValue(const VARIANT& v) { return formatAny(v); }
nlohmann::json valueJson(const KelProv::Variant& v) { return jsonAny(v); }
nlohmann::json valueJson(const VARIANT& v) { return jsonAny(v); }
