/*
 * Converts between plain C++ values and VARIANTs in both directions. The toVariant overloads build
 * a scalar directly or go through arrayOf, and elementsOf reads a scalar or array back through
 * elementAt. Both directions take the VARTYPE from kTypeOf, so what one writes the other accepts
 * for the same T.
 */
#include <kel/client/values.h>

#include <cstring>
#include <new>
#include <type_traits>
#include <stdexcept>

namespace kel::client {

namespace {

template <class T>
constexpr VARTYPE kTypeOf = VT_EMPTY;
template <>
constexpr VARTYPE kTypeOf<double> = VT_R8;
template <>
constexpr VARTYPE kTypeOf<float> = VT_R4;
template <>
constexpr VARTYPE kTypeOf<std::int32_t> = VT_I4;
template <>
constexpr VARTYPE kTypeOf<std::int16_t> = VT_I2;
template <>
constexpr VARTYPE kTypeOf<std::u16string> = VT_BSTR;

// The length is passed on, so text with embedded nulls is kept whole. Empty text still gives a
// non-null BSTR, which is why null can only mean that memory ran out.
BSTR newBstr(std::u16string_view text) {
  BSTR out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!out) throw std::bad_alloc();
  return out;
}

// The array's elements are written in place; a BSTR array takes a copy of each text.
template <class T>
VariantVar arrayOf(std::span<const T> values) {
  // The owner holds the array until release(), so a newBstr that throws halfway leaves nothing for
  // the caller to free.
  SafeArrayOwner array(SafeArrayCreateVector(kTypeOf<T>, 0, static_cast<ULONG>(values.size())));
  if (!array) throw std::bad_alloc();
  if constexpr (std::is_same_v<T, std::u16string>) {
    auto* texts = static_cast<BSTR*>(array->pvData);
    for (std::size_t i = 0; i < values.size(); ++i) texts[i] = newBstr(values[i]);
  } else if (!values.empty()) {
    // Skipped for an empty span, whose data() may be null; memcpy does not allow that even for
    // zero bytes.
    std::memcpy(array->pvData, values.data(), values.size_bytes());
  }
  VariantVar out;
  out->vt = VT_ARRAY | kTypeOf<T>;
  out->parray = array.release();
  return out;
}

template <class T>
T elementAt(const void* from) {
  if constexpr (std::is_same_v<T, std::u16string>) {
    // Copied out bytewise, so the source needs no particular type or alignment. A null BSTR counts
    // as empty text.
    BSTR text;
    std::memcpy(&text, from, sizeof text);
    return std::u16string(text ? text : u"", text ? SysStringLen(text) : 0);
  } else {
    T out;
    std::memcpy(&out, from, sizeof out);
    return out;
  }
}

}  // namespace

VariantVar toVariant(double value) {
  VariantVar out;
  out->vt = VT_R8;
  out->dblVal = value;
  return out;
}

VariantVar toVariant(std::int32_t value) {
  VariantVar out;
  out->vt = VT_I4;
  out->lVal = value;
  return out;
}

VariantVar toVariant(std::u16string_view text) {
  VariantVar out;
  // The text comes before the tag: if newBstr throws, the VARIANT is still VT_EMPTY and its
  // cleanup frees no stray pointer.
  out->bstrVal = newBstr(text);
  out->vt = VT_BSTR;
  return out;
}

VariantVar toVariant(std::span<const double> values) { return arrayOf(values); }
VariantVar toVariant(std::span<const float> values) { return arrayOf(values); }
VariantVar toVariant(std::span<const std::int32_t> values) { return arrayOf(values); }
VariantVar toVariant(std::span<const std::int16_t> values) { return arrayOf(values); }
VariantVar toVariant(std::span<const std::u16string> values) { return arrayOf(values); }

template <class T>
std::vector<T> elementsOf(const VARIANT& value) {
  constexpr VARTYPE type = kTypeOf<T>;
  // The VARIANT's values share one union, so the address of llVal is also that of dblVal, lVal or
  // bstrVal.
  if (value.vt == type) return {elementAt<T>(&value.llVal)};
  SAFEARRAY* array = value.parray;
  // The tag is tested first, since parray is only a real pointer when VT_ARRAY is set. For double
  // the tag must be exactly 0x2000 | 5 = 0x2005, so by-reference arrays and arrays of VARIANT are
  // refused.
  if (value.vt != (VT_ARRAY | type) || !array || SafeArrayGetDim(array) != 1 ||
      SafeArrayGetElemsize(array) != sizeof(std::conditional_t<type == VT_BSTR, BSTR, T>))
    throw std::invalid_argument("not an array of the type asked for");
  std::vector<T> out;
  ULONG count = array->rgsabound[0].cElements, size = SafeArrayGetElemsize(array);
  out.reserve(count);
  const auto* data = static_cast<const unsigned char*>(array->pvData);
  // Widened before multiplying: with 8-byte elements, index 536870912 gives 4294967296, which a
  // 32-bit product would wrap to 0.
  for (ULONG i = 0; i < count; ++i) out.push_back(elementAt<T>(data + std::size_t{i} * size));
  return out;
}

// The template's body is visible only here, so a T without a line below fails at link time.
template std::vector<double> elementsOf<double>(const VARIANT&);
template std::vector<float> elementsOf<float>(const VARIANT&);
template std::vector<std::int32_t> elementsOf<std::int32_t>(const VARIANT&);
template std::vector<std::int16_t> elementsOf<std::int16_t>(const VARIANT&);
template std::vector<std::u16string> elementsOf<std::u16string>(const VARIANT&);

}  // namespace kel::client
