// VARIANT coercion: VariantCopyInd and VariantChangeType. Every value goes through one
// neutral form (a whole number, signed or not, or a real), so each source type is read
// once and each target type written once.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <win/com.h>
#include <win/holders.h>

#include "oleauto_internal.h"

namespace {

// Only the member that kind names is meaningful; the others stay zero. The unsigned form is needed
// for values above the signed 64-bit maximum.
struct Number {
  enum Kind { whole, unsignedWhole, real } kind = whole;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

Number ofWhole(std::int64_t v) { return {Number::whole, v, 0, 0}; }
Number ofUnsigned(std::uint64_t v) { return {Number::unsignedWhole, 0, v, 0}; }
Number ofReal(double v) { return {Number::real, 0, 0, v}; }

// The target types that writeNumber can write; convert checks here first, so the two lists must
// stay in step.
bool isNumeric(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8:
    case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// Text as a number: optional spaces around an optional sign, digits, fraction, exponent.
HRESULT parseNumber(BSTR text, Number& out) {
  std::string ascii;
  for (UINT i = 0, n = SysStringLen(text); i < n; ++i) {
    // Each character becomes one byte below, so anything outside ASCII is refused rather than cut
    // to a wrong digit.
    if (text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii += static_cast<char>(text[i]);
  }
  std::size_t first = ascii.find_first_not_of(" \t");
  std::size_t last = ascii.find_last_not_of(" \t");
  if (first == std::string::npos) return DISP_E_TYPEMISMATCH;
  std::string body = ascii.substr(first, last - first + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (body[0] == '+') body.erase(0, 1);
  const char* begin = body.data();
  const char* end = begin + body.size();
  // Without a point or exponent the text is tried as a whole number first, so large values keep
  // digits a double would lose: 9007199254740993 stays exact.
  if (body.find_first_of(".eE") == std::string::npos) {
    std::int64_t i = 0;
    auto [at, error] = std::from_chars(begin, end, i);
    if (error == std::errc() && at == end) return out = ofWhole(i), S_OK;
    // Reached by values above the signed maximum, such as 18446744073709551615, which fits only
    // the unsigned form.
    std::uint64_t u = 0;
    auto [uat, uerror] = std::from_chars(begin, end, u);
    if (uerror == std::errc() && uat == end) return out = ofUnsigned(u), S_OK;
    // The text was all digits but fits neither form. Without this return it would go on to be read
    // as a rounded double.
    if (error == std::errc::result_out_of_range && at == end) return DISP_E_OVERFLOW;
  }
  double d = 0;
  auto [at, error] = std::from_chars(begin, end, d);
  // Unread characters at the end, as in "12abc", make the text no number. The empty test catches a
  // lone plus sign, whose body is empty by now.
  if (at != end || body.empty()) return DISP_E_TYPEMISMATCH;
  if (error == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (error != std::errc()) return DISP_E_TYPEMISMATCH;
  return out = ofReal(d), S_OK;
}

// Compares without regard to ASCII case; word must be in lower case. The final test refuses a mere
// prefix, so "tru" does not match "true".
bool sameText(BSTR text, const char16_t* word) {
  UINT n = SysStringLen(text);
  for (UINT i = 0; i < n; ++i) {
    char16_t a = text[i] >= u'A' && text[i] <= u'Z' ? char16_t(text[i] + 32) : text[i];
    if (!word[i] || a != word[i]) return false;
  }
  return word[n] == 0;
}

// Any numeric, text, empty or boolean source in the neutral form.
HRESULT readNumber(const VARIANT& v, Number& out) {
  switch (v.vt) {
    case VT_EMPTY: out = ofWhole(0); return S_OK;
    case VT_I1: out = ofWhole(v.cVal); return S_OK;
    case VT_UI1: out = ofWhole(v.bVal); return S_OK;
    case VT_I2: out = ofWhole(v.iVal); return S_OK;
    case VT_UI2: out = ofWhole(v.uiVal); return S_OK;
    case VT_I4: out = ofWhole(v.lVal); return S_OK;
    case VT_INT: out = ofWhole(v.intVal); return S_OK;
    case VT_UI4: out = ofWhole(v.ulVal); return S_OK;
    case VT_UINT: out = ofWhole(v.uintVal); return S_OK;
    case VT_I8: out = ofWhole(v.llVal); return S_OK;
    case VT_UI8: out = ofUnsigned(v.ullVal); return S_OK;
    case VT_R4: out = ofReal(v.fltVal); return S_OK;
    case VT_R8: case VT_DATE: out = ofReal(v.dblVal); return S_OK;
    // Currency is an integer count of ten-thousandths: 125000 stands for 12.5.
    case VT_CY: out = ofReal(static_cast<double>(v.cyVal.int64) / 10000.0); return S_OK;
    // Any nonzero boolVal is normalised to VARIANT_TRUE, so true reads as -1, not 1.
    case VT_BOOL: out = ofWhole(v.boolVal ? VARIANT_TRUE : VARIANT_FALSE); return S_OK;
    case VT_BSTR: return parseNumber(v.bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// A whole number in [low, high]; fractions rounded half to even (the default rounding).
HRESULT toWhole(const Number& n, std::int64_t low, std::uint64_t high, Number& out) {
  if (n.kind == Number::unsignedWhole) {
    // Only the upper limit matters here, because an unsigned value cannot lie below a low that is
    // zero or negative.
    if (n.u > high) return DISP_E_OVERFLOW;
    return out = ofUnsigned(n.u), S_OK;
  }
  if (n.kind == Number::whole) {
    // The sign is tested before the cast, since a negative value cast to unsigned would look huge.
    if (n.i < low || (n.i > 0 && static_cast<std::uint64_t>(n.i) > high)) return DISP_E_OVERFLOW;
    return out = n, S_OK;
  }
  // 2.5 becomes 2 and 3.5 becomes 4. Rounding comes before the range test, so for a maximum of
  // 255, 255.4 passes as 255 while 255.5 becomes 256 and overflows.
  double r = std::nearbyint(n.d);
  // Written as negated comparisons so that NaN, which fails both, is refused. The upper test is
  // "less than high + 1" because the 64-bit maxima round up to 2^63 and 2^64 as doubles; "at most
  // high" would let those through.
  if (!(r >= static_cast<double>(low)) || !(r < static_cast<double>(high) + 1.0)) return DISP_E_OVERFLOW;
  // From 2^63 on the value no longer fits int64_t, and casting it there would be undefined.
  if (r >= 9223372036854775808.0) return out = ofUnsigned(static_cast<std::uint64_t>(r)), S_OK;
  return out = ofWhole(static_cast<std::int64_t>(r)), S_OK;
}

double asReal(const Number& n) {
  return n.kind == Number::real ? n.d : n.kind == Number::whole ? static_cast<double>(n.i)
                                                                 : static_cast<double>(n.u);
}

template <class T>
HRESULT putWhole(const Number& n, T& slot) {
  Number w;
  // The limits of the slot's own type are the range, so the casts below cannot lose anything. The
  // slot is untouched on failure.
  HRESULT hr = toWhole(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), w);
  if (SUCCEEDED(hr)) slot = w.kind == Number::whole ? static_cast<T>(w.i) : static_cast<T>(w.u);
  return hr;
}

// The neutral form written as a value of type vt.
HRESULT writeNumber(const Number& n, VARTYPE vt, VARIANT& out) {
  out.vt = vt;
  switch (vt) {
    case VT_I1: return putWhole(n, out.cVal);
    case VT_UI1: return putWhole(n, out.bVal);
    case VT_I2: return putWhole(n, out.iVal);
    case VT_UI2: return putWhole(n, out.uiVal);
    case VT_I4: return putWhole(n, out.lVal);
    case VT_INT: return putWhole(n, out.intVal);
    case VT_UI4: return putWhole(n, out.ulVal);
    case VT_UINT: return putWhole(n, out.uintVal);
    case VT_I8: return putWhole(n, out.llVal);
    case VT_UI8: return putWhole(n, out.ullVal);
    // Tested without rounding, so 0.4 is true although it would become 0 as an integer.
    case VT_BOOL: out.boolVal = asReal(n) != 0 ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
    case VT_R8: case VT_DATE: out.dblVal = asReal(n); return S_OK;
    case VT_R4: {
      double d = asReal(n);
      // Infinity and NaN pass through to float; only a finite value too large for it is an
      // overflow.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(d);
      return S_OK;
    }
    case VT_CY: {
      // Whole numbers are scaled in integers to stay exact. The limits are divided by 10000 first,
      // so the multiplication cannot overflow.
      if (n.kind != Number::real) {
        Number scaled;
        if (FAILED(toWhole(n, INT64_MIN / 10000, INT64_MAX / 10000, scaled))) return DISP_E_OVERFLOW;
        out.cyVal.int64 = (scaled.kind == Number::whole ? scaled.i : static_cast<std::int64_t>(scaled.u)) * 10000;
        return S_OK;
      }
      // 1.25 becomes 12500; putWhole rounds away digits past the fourth decimal and checks the
      // range.
      return putWhole(ofReal(n.d * 10000.0), out.cyVal.int64);
    }
    default: return DISP_E_BADVARTYPE;
  }
}

HRESULT putText(const std::string& text, VARIANT& out) {
  // Widens byte by byte, which is right only for ASCII; the texts made here are digits, signs,
  // exponents and True or False.
  std::u16string wide(text.begin(), text.end());
  out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  // vt is set only after this test, so a failed allocation never leaves out marked as a string.
  if (!out.bstrVal) return E_OUTOFMEMORY;
  out.vt = VT_BSTR;
  return S_OK;
}

HRESULT writeText(const VARIANT& v, USHORT flags, VARIANT& out) {
  if (v.vt == VT_EMPTY) return putText("", out);
  if (v.vt == VT_BOOL) {
    if (flags & VARIANT_ALPHABOOL) return putText(v.boolVal ? "True" : "False", out);
    return putText(v.boolVal ? "-1" : "0", out);
  }
  if (v.vt == VT_DATE) return DISP_E_TYPEMISMATCH;  // dates as text are not supported
  if (v.vt == VT_CY) {
    std::int64_t c = v.cyVal.int64;
    // Negated as unsigned, because the lowest int64_t has no positive counterpart.
    std::uint64_t magnitude = c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
    std::string text = (c < 0 ? "-" : "") + std::to_string(magnitude / 10000);
    // Adding 10000 keeps the leading zeros of the fraction: for 10500 the remainder 500 becomes
    // "10500", then "0500", and after trimming "05", giving "1.05".
    std::string fraction = std::to_string(10000 + magnitude % 10000).substr(1);
    // When all four digits are zero, find_last_not_of returns npos, and npos + 1 is 0, so the
    // whole fraction is erased and no point is written.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return putText(fraction.empty() ? text : text + "." + fraction, out);
  }
  Number n;
  if (HRESULT hr = readNumber(v, n); FAILED(hr)) return hr;
  if (n.kind == Number::whole) return putText(std::to_string(n.i), out);
  if (n.kind == Number::unsignedWhole) return putText(std::to_string(n.u), out);
  char text[64];
  // 7 digits for a float and 15 for a double hide binary rounding noise: 0.1 + 0.2 prints as 0.3,
  // not 0.30000000000000004.
  auto result = v.vt == VT_R4 ? std::to_chars(text, text + sizeof text, static_cast<float>(n.d),
                                              std::chars_format::general, 7)
                              : std::to_chars(text, text + sizeof text, n.d, std::chars_format::general, 15);
  return putText(std::string(text, result.ptr), out);
}

HRESULT toObject(const VARIANT& v, VARTYPE vt, VARIANT& out) {
  if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  out.vt = vt;
  out.punkVal = nullptr;
  // A null object converts to a null pointer of the target type; there is nothing to query.
  if (!v.punkVal) return S_OK;
  const IID& iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
  void* object = nullptr;
  // QueryInterface returns a reference of its own, which passes to out; the source keeps its
  // reference.
  if (FAILED(v.punkVal->QueryInterface(iid, &object)) || !object) {
    out.vt = VT_EMPTY;
    return DISP_E_TYPEMISMATCH;
  }
  out.punkVal = static_cast<IUnknown*>(object);
  return S_OK;
}

// An object's value: its DISPID_VALUE property, itself not taken for a value again.
HRESULT valueOf(const VARIANT& v, VARIANT& out) {
  if (!v.pdispVal) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  HRESULT hr = v.pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                  &none, &out, nullptr, nullptr);
  if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
  // convert expects a plain value, and an object here could lead from one default property to the
  // next. On this path out still holds what Invoke returned, so the caller must clear it.
  if (out.vt == VT_DISPATCH || out.vt == VT_UNKNOWN || (out.vt & VT_BYREF)) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

// source (a value, not a reference) as vt into out, which is empty.
HRESULT convert(const VARIANT& source, USHORT flags, VARTYPE vt, VARIANT& out) {
  // Comes first, so types with no other conversion, such as VT_NULL or VT_ERROR, can still be
  // copied to themselves.
  if (source.vt == vt) return VariantCopy(&out, &source);
  if (vt == VT_EMPTY) return S_OK;
  if (source.vt == VT_NULL || vt == VT_NULL || source.vt == VT_ERROR || vt == VT_ERROR)
    return DISP_E_TYPEMISMATCH;
  // Tested before the default property is read, so a request for an interface gets the object
  // itself and not its value.
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return toObject(source, vt, out);
  if (source.vt == VT_DISPATCH && !(flags & VARIANT_NOVALUEPROP)) {
    VariantVar value;
    if (HRESULT hr = valueOf(source, *value.get()); FAILED(hr)) return hr;
    // The added flag keeps the second pass from asking for a default property again, so the
    // recursion goes one level deep.
    return convert(*value.get(), flags | VARIANT_NOVALUEPROP, vt, out);
  }
  if (vt == VT_BSTR) return writeText(source, flags, out);
  if (!isNumeric(vt)) return DISP_E_BADVARTYPE;
  // The words are accepted only for a boolean target; other text, such as "0" or "-1", goes
  // through parseNumber.
  if (vt == VT_BOOL && source.vt == VT_BSTR &&
      (sameText(source.bstrVal, u"true") || sameText(source.bstrVal, u"false"))) {
    out.vt = VT_BOOL;
    out.boolVal = sameText(source.bstrVal, u"true") ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  Number n;
  if (HRESULT hr = readNumber(source, n); FAILED(hr)) return hr;
  HRESULT hr = writeNumber(n, vt, out);
  // writeNumber sets vt before it knows whether the value fits, so a failure has to restore the
  // empty state.
  if (FAILED(hr)) out.vt = VT_EMPTY;
  return hr;
}

// The value a reference points at, borrowed (no copy); nullopt for a reference it cannot read.
std::optional<VARIANT> pointee(const VARIANT& ref) {
  VARIANT v;
  VariantInit(&v);
  if (!ref.byref) return std::nullopt;
  v.vt = ref.vt & ~VT_BYREF;
  if (v.vt == VT_VARIANT) {
    // Only one level of reference is followed, so the result is never itself a reference.
    if (ref.pvarVal->vt & VT_BYREF) return std::nullopt;  // a reference to a reference
    return *ref.pvarVal;
  }
  if (v.vt & VT_ARRAY) {
    v.parray = *ref.pparray;
    return v;
  }
  // Types of equal width share a case, since the VARIANT members overlap: reading 4 bytes through
  // plVal carries a VT_UI4 as well as a VT_I4.
  switch (v.vt) {
    case VT_I1: case VT_UI1: v.bVal = *ref.pbVal; break;
    case VT_I2: case VT_UI2: case VT_BOOL: v.iVal = *ref.piVal; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: v.lVal = *ref.plVal; break;
    case VT_I8: case VT_UI8: case VT_CY: v.llVal = *ref.pllVal; break;
    case VT_R4: v.fltVal = *ref.pfltVal; break;
    case VT_R8: case VT_DATE: v.dblVal = *ref.pdblVal; break;
    case VT_BSTR: v.bstrVal = *ref.pbstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: v.punkVal = *ref.ppunkVal; break;
    default: return std::nullopt;
  }
  return v;
}

}  // namespace

extern "C" {

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* source) {
  if (!dest || !source) return E_INVALIDARG;
  if (!(source->vt & VT_BYREF)) return VariantCopy(dest, source);
  std::optional<VARIANT> value = pointee(*source);
  if (!value) return E_INVALIDARG;
  // The borrowed value is copied before dest is cleared, because source may refer to something
  // dest owns, or be dest itself.
  VariantVar copy;
  if (HRESULT hr = VariantCopy(copy.get(), &*value); FAILED(hr)) return hr;
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) return hr;
  *dest = copy.detach();
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* source, USHORT flags, VARTYPE vt) {
  if (!dest || !source) return E_INVALIDARG;
  if (vt & (VT_BYREF | VT_ARRAY) || vt == VT_VARIANT) return DISP_E_BADVARTYPE;
  // A bitwise, borrowed copy: it takes no references, so it must not be cleared here.
  VARIANT value = *source;
  if (source->vt & VT_BYREF) {
    std::optional<VARIANT> read = pointee(*source);
    if (!read) return DISP_E_TYPEMISMATCH;
    value = *read;
  }
  // Tested after the reference is followed, so an array is refused whether it comes directly or
  // through a reference.
  if (value.vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  // The conversion is built apart from dest, so a failed one leaves dest with its old value.
  VariantVar result;
  if (HRESULT hr = convert(value, flags, vt, *result.get()); FAILED(hr)) return hr;
  // Cleared only now: dest may be the source itself.
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) return hr;
  *dest = result.detach();
  return S_OK;
}

}  // extern "C"
