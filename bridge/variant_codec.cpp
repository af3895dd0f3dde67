#include "variant_codec.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include <win/holders.h>
#include <win/trace.h>

#include "string_convert.h"
#include "variant_types.h"

namespace {

// A Variant on the wire: short vt, any value (its TypeCode, then the value), then the
// element count of array and the elements. The fewest bytes one element can take (vt,
// a TypeCode kind and an element count) bounds the count any stream can hold.
constexpr CORBA::ULong kMinElementBytes = 10;

template <class T>
T take(cdrStream& in) {
  T value;
  value <<= in;
  return value;
}

template <class T>
constexpr CORBA::ULong kKindOf = 0;
template <>
constexpr CORBA::ULong kKindOf<CORBA::Short> = CORBA::tk_short;
template <>
constexpr CORBA::ULong kKindOf<CORBA::UShort> = CORBA::tk_ushort;
template <>
constexpr CORBA::ULong kKindOf<CORBA::Long> = CORBA::tk_long;
template <>
constexpr CORBA::ULong kKindOf<CORBA::ULong> = CORBA::tk_ulong;
template <>
constexpr CORBA::ULong kKindOf<CORBA::LongLong> = CORBA::tk_longlong;
template <>
constexpr CORBA::ULong kKindOf<CORBA::Float> = CORBA::tk_float;
template <>
constexpr CORBA::ULong kKindOf<CORBA::Double> = CORBA::tk_double;

// An any that holds nothing: its TypeCode must be tk_null or tk_void.
bool readNothing(cdrStream& in) {
  CORBA::ULong kind = take<CORBA::ULong>(in);
  return kind == CORBA::tk_null || kind == CORBA::tk_void;
}

// A Variant that is not an array ends with an empty element sequence.
bool readNoElements(cdrStream& in) { return take<CORBA::ULong>(in) == 0; }

// How the codec moves one kind of scalar between the stream and the VARIANT's memory:
// read() takes the any (TypeCode and value) a client sent, write() puts the any a
// client receives.
template <class Kind>
struct Codec;

template <typename Stored, typename Received, typename Sent>
struct Codec<NumberKind<Stored, Received, Sent>> {
  static constexpr ULONG size = sizeof(Stored);
  static HRESULT read(cdrStream& in, void* to) {
    if (take<CORBA::ULong>(in) != kKindOf<Sent>) return E_INVALIDARG;
    auto stored = static_cast<Stored>(take<Sent>(in));  // the byte types keep the low byte
    std::memcpy(to, &stored, sizeof stored);
    return S_OK;
  }
  static void write(cdrStream& out, const void* from) {
    Stored stored;
    std::memcpy(&stored, from, sizeof stored);
    out.marshalULong(kKindOf<Received>);
    static_cast<Received>(stored) >>= out;
  }
};

template <>
struct Codec<StringKind> {
  static constexpr ULONG size = sizeof(BSTR);
  static HRESULT read(cdrStream& in, void* to) {
    // Unbounded only: the conversion takes exactly the wstring type, whose bound is 0.
    if (take<CORBA::ULong>(in) != CORBA::tk_wstring || take<CORBA::ULong>(in) != 0)
      return E_INVALIDARG;
    CORBA::WString_var text = in.unmarshalWString();  // the connection's code set
    BSTR value = toBstr(text.in());
    if (value == nullptr) return E_OUTOFMEMORY;
    std::memcpy(to, &value, sizeof value);
    return S_OK;
  }
  static void write(cdrStream& out, const void* from) {
    BSTR text;
    std::memcpy(&text, from, sizeof text);
    out.marshalULong(CORBA::tk_wstring);
    out.marshalULong(0);
    // The units up to the first null, widened into the ORB's wchar; short strings need
    // no allocation.
    UINT length = 0;
    for (UINT limit = SysStringLen(text); length < limit && text[length] != 0;) ++length;
    CORBA::WChar local[256];
    std::unique_ptr<CORBA::WChar[]> heap;
    CORBA::WChar* units = local;
    if (length >= std::size(local))
      units = (heap = std::make_unique<CORBA::WChar[]>(length + 1)).get();
    for (UINT i = 0; i < length; ++i) units[i] = text[i];
    units[length] = 0;
    out.marshalWString(units);
  }
};

template <>
struct Codec<NothingKind> {
  static constexpr ULONG size = 0;
  static HRESULT read(cdrStream& in, void*) { return readNothing(in) ? S_OK : E_INVALIDARG; }
  static void write(cdrStream& out, const void*) { out.marshalULong(CORBA::tk_null); }
};

struct Scalar {
  ULONG size;  // as an array element; 0 where arrays of it are refused
  HRESULT (*read)(cdrStream&, void*);
  void (*write)(cdrStream&, const void*);
};

template <class Kind>
struct MakeScalar {
  static constexpr Scalar entry() {
    return {Codec<Kind>::size, &Codec<Kind>::read, &Codec<Kind>::write};
  }
};

constexpr auto kTable = scalarTable<Scalar, MakeScalar>();

const Scalar* scalarFor(VARTYPE vt) {
  return vt < kTable.size() && kTable[vt].read != nullptr ? &kTable[vt] : nullptr;
}

ULONG elementSize(VARTYPE vt) {
  if (vt == VT_VARIANT) return sizeof(VARIANT);
  const Scalar* scalar = scalarFor(vt);
  return scalar != nullptr ? scalar->size : 0;
}


// ---- reading a client's Variant

HRESULT decode(cdrStream& in, VARIANT& to, int level);

HRESULT decodeArray(cdrStream& in, VARTYPE vt, VARIANT& to, int level) {
  if (!readNothing(in)) return E_INVALIDARG;
  VARTYPE element = vt & ~VT_ARRAY;
  SAFEARRAYBOUND bound{take<CORBA::ULong>(in), 0};
  if (bound.cElements == 0) {
    // Empty arrays pass whatever their element type; one arrays cannot hold stays null.
    // Of a type they can hold, a null array means memory ran out.
    to.parray = SafeArrayCreate(element, 1, &bound);
    if (!to.parray && elementSize(element) != 0) return E_OUTOFMEMORY;
    to.vt = vt;
    return S_OK;
  }
  ULONG size = elementSize(element);
  if (size == 0) return E_INVALIDARG;
  // Nothing is allocated for elements the request cannot hold.
  if (bound.cElements > UINT32_MAX / kMinElementBytes ||
      !in.checkInputOverrun(kMinElementBytes, bound.cElements))
    return E_INVALIDARG;
  SafeArrayOwner array(SafeArrayCreate(element, 1, &bound));
  if (!array) return E_OUTOFMEMORY;
  auto* data = static_cast<unsigned char*>(array->pvData);
  if (element == VT_VARIANT) {
    auto* variants = reinterpret_cast<VARIANT*>(data);
    for (ULONG i = 0; i < bound.cElements; ++i) {
      HRESULT hr = decode(in, variants[i], level + 1);
      if (FAILED(hr)) return hr;
    }
  } else {
    const Scalar* scalar = scalarFor(element);
    auto wanted = static_cast<CORBA::Short>(element);
    for (ULONG i = 0; i < bound.cElements; ++i) {
      if (take<CORBA::Short>(in) != wanted) return E_INVALIDARG;
      HRESULT hr = scalar->read(in, data + std::size_t{i} * size);
      if (FAILED(hr)) return hr;
      if (!readNoElements(in)) return E_INVALIDARG;
    }
  }
  to.parray = array.release();
  to.vt = vt;
  return S_OK;
}

// Nesting past the bound is refused before anything of that level is read. Leaves `to`
// VT_EMPTY on failure.
HRESULT decode(cdrStream& in, VARIANT& to, int level) {
  if (level > kMaxVariantNesting) return E_INVALIDARG;
  auto vt = static_cast<VARTYPE>(take<CORBA::Short>(in));
  if (vt & VT_BYREF) return E_INVALIDARG;
  if (vt & VT_ARRAY) return decodeArray(in, vt, to, level);
  const Scalar* scalar = scalarFor(vt);
  if (scalar == nullptr) return E_INVALIDARG;
  // All zero, and freed on every way out: the element count after a string may lie past
  // the end of the message, and the stream then throws.
  VariantVar value(VARIANT{});
  HRESULT hr = scalar->read(in, &value->llVal);
  if (FAILED(hr)) return hr;
  value->vt = vt;
  if (!readNoElements(in)) return E_INVALIDARG;
  to = value.detach();
  return S_OK;
}

// ---- writing a provider's VARIANT

HRESULT check(const VARIANT& from, int level) {
  if (level > kMaxVariantNesting) return E_INVALIDARG;
  VARTYPE vt = from.vt;
  if (vt & VT_BYREF) return E_INVALIDARG;
  if (!(vt & VT_ARRAY)) return scalarFor(vt) != nullptr ? S_OK : E_INVALIDARG;
  SAFEARRAY* array = from.parray;
  if (array == nullptr || SafeArrayGetDim(array) != 1) return E_INVALIDARG;
  ULONG count = array->rgsabound[0].cElements;
  if (count == 0) return S_OK;
  VARTYPE element = vt & ~VT_ARRAY;
  ULONG size = elementSize(element);
  if (size == 0 || !readableAs(array, element, size)) return E_INVALIDARG;
  void* data = nullptr;
  HRESULT hr = SafeArrayAccessData(array, &data);
  if (FAILED(hr)) return hr;
  if (element == VT_VARIANT) {
    const auto* variants = static_cast<const VARIANT*>(data);
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) hr = check(variants[i], level + 1);
  }
  SafeArrayUnaccessData(array);
  return hr;
}

void encode(cdrStream& out, const VARIANT& from) {
  VARTYPE vt = from.vt;
  static_cast<CORBA::Short>(vt) >>= out;
  if (!(vt & VT_ARRAY)) {
    scalarFor(vt)->write(out, &from.llVal);
    out.marshalULong(0);
    return;
  }
  out.marshalULong(CORBA::tk_null);
  SAFEARRAY* array = from.parray;
  ULONG count = array->rgsabound[0].cElements;
  out.marshalULong(count);
  if (count == 0) return;
  // Every element in place, in order from the lower bound, whatever that bound is.
  VARTYPE element = vt & ~VT_ARRAY;
  const auto* data = static_cast<const unsigned char*>(array->pvData);
  if (element == VT_VARIANT) {
    const auto* variants = reinterpret_cast<const VARIANT*>(data);
    for (ULONG i = 0; i < count; ++i) encode(out, variants[i]);
    return;
  }
  const Scalar* scalar = scalarFor(element);
  auto tag = static_cast<CORBA::Short>(element);
  for (ULONG i = 0; i < count; ++i) {
    tag >>= out;
    scalar->write(out, data + std::size_t{i} * scalar->size);
    out.marshalULong(0);
  }
}

void traceRefusal(const CORBA::SystemException& e) {
  TRACE_INFO("a Variant in the request is refused: %s, minor 0x%08lx", e._name(),
             static_cast<unsigned long>(e.minor()));
}

}  // namespace

HRESULT decodeVariant(cdrStream& in, VARIANT& to) {
  HRESULT hr = VariantClear(&to);
  if (FAILED(hr)) return hr;
  try {
    return decode(in, to, 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const CORBA::NO_MEMORY&) {
    return E_OUTOFMEMORY;
  } catch (const CORBA::MARSHAL& e) {
    // The stream's own refusals: past the end of the message, a string longer than
    // the bytes left, text the code set cannot carry.
    traceRefusal(e);
  } catch (const CORBA::BAD_PARAM& e) {
    traceRefusal(e);
  } catch (const CORBA::DATA_CONVERSION& e) {
    traceRefusal(e);
  }
  return E_INVALIDARG;
}

HRESULT checkEncodable(const VARIANT& from) { return check(from, 1); }

void encodeVariant(cdrStream& out, const VARIANT& from) { encode(out, from); }
