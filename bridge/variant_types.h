// The type table both the conversion and the codec are built from: for each accepted
// VARTYPE, how the VARIANT (or an array element) stores the value, what a client receives
// in `value` and what it must send. A VARTYPE without an entry is refused both ways.
#pragma once

#include <omniORB4/CORBA.h>

#include <array>
#include <cstddef>
#include <utility>

#include <win/oleauto.h>

// Levels of array nesting either direction accepts, the outermost value counted as one.
constexpr int kMaxVariantNesting = 64;

// A number stored as Stored, received as the CORBA type Received, sent as Sent.
template <typename Stored, typename Received, typename Sent = Received>
struct NumberKind {};
struct StringKind {};   // a BSTR, a wstring both ways
struct NothingKind {};  // VT_EMPTY, VT_NULL: nothing travels

template <VARTYPE vt>
struct ScalarType {};  // refused
template <VARTYPE vt>
concept AcceptedScalar = requires {
  typename ScalarType<vt>::kind;
};

#define PELORUS_SCALAR(vt, ...) \
  template <>                   \
  struct ScalarType<vt> {       \
    using kind = __VA_ARGS__;   \
  }
PELORUS_SCALAR(VT_EMPTY, NothingKind);
PELORUS_SCALAR(VT_NULL, NothingKind);
PELORUS_SCALAR(VT_I2, NumberKind<SHORT, CORBA::Short>);
PELORUS_SCALAR(VT_I4, NumberKind<LONG, CORBA::Long>);
PELORUS_SCALAR(VT_R4, NumberKind<FLOAT, CORBA::Float>);
PELORUS_SCALAR(VT_R8, NumberKind<DOUBLE, CORBA::Double>);
PELORUS_SCALAR(VT_CY, NumberKind<LONGLONG, CORBA::LongLong>);  // the CY's 64-bit integer
PELORUS_SCALAR(VT_DATE, NumberKind<DATE, CORBA::Double>);
PELORUS_SCALAR(VT_BSTR, StringKind);
PELORUS_SCALAR(VT_ERROR, NumberKind<SCODE, CORBA::Long>);
PELORUS_SCALAR(VT_BOOL, NumberKind<VARIANT_BOOL, CORBA::Short>);        // -1 or 0 as is
PELORUS_SCALAR(VT_I1, NumberKind<signed char, CORBA::Short>);           // sign-extended
PELORUS_SCALAR(VT_UI1, NumberKind<BYTE, CORBA::UShort, CORBA::Short>);  // sent as a short
PELORUS_SCALAR(VT_UI2, NumberKind<USHORT, CORBA::UShort>);
PELORUS_SCALAR(VT_UI4, NumberKind<ULONG, CORBA::ULong>);
#undef PELORUS_SCALAR

constexpr VARTYPE kLastScalarType = VT_UI4;

// A table indexed by VARTYPE 0..kLastScalarType: Make<Kind>::entry() for each accepted
// type, a value-initialised Entry for each refused one.
template <class Entry, template <class> class Make>
constexpr auto scalarTable() {
  return []<std::size_t... vt>(std::index_sequence<vt...>) {
    auto one = []<VARTYPE type>() -> Entry {
      if constexpr (AcceptedScalar<type>)
        return Make<typename ScalarType<type>::kind>::entry();
      else
        return Entry{};
    };
    return std::array<Entry, sizeof...(vt)>{one.template operator()<VARTYPE(vt)>()...};
  }
  (std::make_index_sequence<kLastScalarType + 1>{});
}

// Bytes one element of an array of each scalar type takes; 0 where arrays of it are refused.
template <class Kind>
struct StoredSize;
template <typename Stored, typename Received, typename Sent>
struct StoredSize<NumberKind<Stored, Received, Sent>> {
  static constexpr ULONG entry() { return sizeof(Stored); }
};
template <>
struct StoredSize<StringKind> {
  static constexpr ULONG entry() { return sizeof(BSTR); }
};
template <>
struct StoredSize<NothingKind> {
  static constexpr ULONG entry() { return 0; }
};

template <class Kind>
struct Accepted {
  static constexpr bool entry() { return true; }
};

inline constexpr auto kAcceptedScalars = scalarTable<bool, Accepted>();
inline constexpr auto kScalarSizes = scalarTable<ULONG, StoredSize>();

// The entry of `vt` in a table scalarTable made, or null for a refused type.
template <class Entry, std::size_t n>
const Entry* scalarFor(const std::array<Entry, n>& table, VARTYPE vt) {
  static_assert(n == kAcceptedScalars.size());
  return vt < n && kAcceptedScalars[vt] ? &table[vt] : nullptr;
}

// Size of an accepted array element type, 0 for a refused one.
constexpr ULONG elementSize(VARTYPE vt) {
  if (vt == VT_VARIANT) return sizeof(VARIANT);
  return vt < kScalarSizes.size() ? kScalarSizes[vt] : 0;
}

// Element types whose array memory holds pointers: such an array is read only as its
// own stored type, never as another of the same size.
constexpr bool holdsPointers(VARTYPE element) {
  return element == VT_BSTR || element == VT_VARIANT || element == VT_DISPATCH ||
         element == VT_UNKNOWN || element == VT_RECORD;
}

// Whether `array` may be read as elements of `element` type, `size` bytes each: its own
// element size must match, and where either side holds pointers, its stored type too.
// Plain values of the same size (VT_BOOL over VT_I2, VT_UI4 over VT_I4) are read as the
// VARIANT says.
inline bool readableAs(SAFEARRAY* array, VARTYPE element, ULONG size) {
  if (SafeArrayGetElemsize(array) != size) return false;
  constexpr USHORT pointerFeatures =
      FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD | FADF_HAVEIID;
  VARTYPE held = VT_EMPTY;
  bool known = SUCCEEDED(SafeArrayGetVartype(array, &held));
  if (holdsPointers(element)) return known && held == element;
  return (array->fFeatures & pointerFeatures) == 0 && !(known && holdsPointers(held));
}
