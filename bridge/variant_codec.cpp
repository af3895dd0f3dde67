#include "variant_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include <win/holders.h>

#include "decode_budget.h"
#include "string_convert.h"
#include "variant_types.h"

namespace {

// A Variant on the wire: short vt, any value (its TypeCode, then the value), then the
// element count of array and the elements. The fewest bytes one element can take (vt,
// a TypeCode kind and an element count) bounds the count any stream can hold.
constexpr CORBA::ULong kMinElementBytes = 10;

// A SAFEARRAY's descriptor as the allocator and the array functions hold it.
constexpr std::size_t kArrayDescriptorBytes = sizeof(SAFEARRAY) + 2 * kAllocationOverhead;

// Levels an unused any may nest anys inside each other.
constexpr int kMaxAnyNesting = 64;

template <class T>
T take(cdrStream& in) {
  T value;
  value <<= in;
  return value;
}

// The stream a value is read from, and what the value may hold.
struct Reader {
  cdrStream& in;
  DecodeBudget& budget;
  CORBA::ULong start;       // where the value began
  std::size_t promised = 0;  // the bytes the value is known to take, read or still to come
  bool reply = false;        // a client reading a reply, which holds what a client receives
  // Counts `bytes` about to be allocated; `ahead` are bytes that must still follow for
  // what they hold (the elements of an array, already held against the bytes left).
  HRESULT charge(std::size_t bytes, std::size_t ahead = 0) {
    promised = std::max(promised, std::size_t{in.currentInputPtr() - start} + ahead);
    return budget.charge(bytes, promised) ? S_OK : E_OUTOFMEMORY;
  }
};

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

// ---- stepping over what a vt does not use

// An any nobody reads, stepped over through the stream's own reading: text is read in
// full (the ORB's copy of an any checks it in some byte orders only, this in all), every
// length is held against the bytes left. Only TypeCodes without parameters or with a
// bound are taken: stepping over a constructed type's value would mean interpreting a
// TypeCode of any shape, which the codec never does for a client.
HRESULT skipAny(Reader& r, int depth) {
  if (depth > kMaxAnyNesting) return E_INVALIDARG;
  cdrStream& in = r.in;
  switch (take<CORBA::ULong>(in)) {
    case CORBA::tk_null:
    case CORBA::tk_void:
      return S_OK;
    case CORBA::tk_short:
    case CORBA::tk_ushort:
      take<CORBA::Short>(in);
      return S_OK;
    case CORBA::tk_long:
    case CORBA::tk_ulong:
    case CORBA::tk_float:
      take<CORBA::ULong>(in);
      return S_OK;
    case CORBA::tk_double:
    case CORBA::tk_longlong:
    case CORBA::tk_ulonglong:
      take<CORBA::ULongLong>(in);
      return S_OK;
    case CORBA::tk_boolean:
      in.unmarshalBoolean();
      return S_OK;
    case CORBA::tk_octet:
      in.unmarshalOctet();
      return S_OK;
    case CORBA::tk_char:
      in.unmarshalChar();
      return S_OK;
    case CORBA::tk_wchar:
      in.unmarshalWChar();
      return S_OK;
    case CORBA::tk_string: {
      take<CORBA::ULong>(in);  // the bound, which the ORB's reading of an any ignores too
      CORBA::String_var text = in.unmarshalString();
      return S_OK;
    }
    case CORBA::tk_wstring: {
      take<CORBA::ULong>(in);
      CORBA::WString_var text = in.unmarshalWString();
      return S_OK;
    }
    case CORBA::tk_any:
      return skipAny(r, depth + 1);
    default:
      return E_INVALIDARG;
  }
}

// An element count, held against the bytes left: a count the message cannot hold ends
// as the ORB's own reading of it would, at once or past the end of the message.
void holdCount(cdrStream& in, CORBA::ULong count) {
  if (!in.checkInputOverrun(1, count)) _CORBA_marshal_sequence_range_check_error(in);
  if (count > UINT32_MAX / kMinElementBytes || !in.checkInputOverrun(kMinElementBytes, count))
    throw CORBA::MARSHAL(omni::MARSHAL_PassEndOfMessage, CORBA::COMPLETED_NO);
}

HRESULT skipVariant(Reader& r, int level);

// The elements of a Variant that is no array, or of an array's element: stepped over
// whatever their vt, their nesting and counts bounded as any Variant's.
HRESULT skipElements(Reader& r, int level) {
  auto count = take<CORBA::ULong>(r.in);
  if (count == 0) return S_OK;  // nearly always: what a scalar carries, nothing to hold
  holdCount(r.in, count);
  for (CORBA::ULong i = 0; i < count; ++i) {
    HRESULT hr = skipVariant(r, level + 1);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT skipVariant(Reader& r, int level) {
  if (level > kMaxVariantNesting) return E_INVALIDARG;
  take<CORBA::Short>(r.in);
  HRESULT hr = skipAny(r, 1);
  return SUCCEEDED(hr) ? skipElements(r, level) : hr;
}

// Where what is written ends, counted as the ORB's counting stream counts it (every
// primitive aligned to its size from the start of the message), without writing it.
struct Sizer {
  const cdrStream& codeSets;  // the strings' code sets
  std::size_t at;
  void put(std::size_t bytes) { at = (at + bytes - 1) / bytes * bytes + bytes; }
};

// How the codec moves one kind of scalar between the stream and the VARIANT's memory:
// read() takes the any (TypeCode and value) a client sent, write() puts the any a
// client receives.
template <class Kind>
struct Codec;

template <typename Stored, typename Received, typename Sent>
struct Codec<NumberKind<Stored, Received, Sent>> {
  static_assert(sizeof(Sent) == sizeof(Received));  // so one read takes either kind
  static HRESULT read(Reader& r, void* to) {
    CORBA::ULong kind = take<CORBA::ULong>(r.in);
    if (kind != kKindOf<Sent> && !(r.reply && kind == kKindOf<Received>)) return E_INVALIDARG;
    auto stored = static_cast<Stored>(take<Sent>(r.in));  // the byte types keep the low byte
    std::memcpy(to, &stored, sizeof stored);
    return S_OK;
  }
  template <class As = Received>
  static void write(cdrStream& out, const void* from) {
    Stored stored;
    std::memcpy(&stored, from, sizeof stored);
    out.marshalULong(kKindOf<As>);
    static_cast<As>(stored) >>= out;
  }
  static void size(Sizer& s, const void*) {
    s.put(4);
    s.put(sizeof(Received));
  }
  static constexpr auto writeRequest = &write<Sent>;
};

template <>
struct Codec<StringKind> {
  static HRESULT read(Reader& r, void* to) {
    // Unbounded only: the conversion takes exactly the wstring type, whose bound is 0.
    if (take<CORBA::ULong>(r.in) != CORBA::tk_wstring || take<CORBA::ULong>(r.in) != 0)
      return E_INVALIDARG;
    BstrVar value(unmarshalBstr(r.in));  // in the connection's code set
    if (!value) return E_OUTOFMEMORY;
    std::size_t bytes = kAllocationOverhead + sizeof(UINT) + SysStringByteLen(value.in()) + 2;
    if (FAILED(r.charge(bytes))) return E_OUTOFMEMORY;
    BSTR held = value.detach();
    std::memcpy(to, &held, sizeof held);
    return S_OK;
  }
  static void write(cdrStream& out, const void* from) {
    out.marshalULong(CORBA::tk_wstring);
    out.marshalULong(0);
    marshalBstr(out, textAt(from));
  }
  static void size(Sizer& s, const void* from) {
    s.put(4);
    s.put(4);
    s.at = marshalledBstrEnd(s.codeSets, s.at, textAt(from));
  }
  static BSTR textAt(const void* from) {
    BSTR text;
    std::memcpy(&text, from, sizeof text);
    return text;
  }
  static constexpr auto writeRequest = &write;
};

template <>
struct Codec<NothingKind> {
  static HRESULT read(Reader& r, void*) { return skipAny(r, 1); }  // whatever it holds
  static void write(cdrStream& out, const void*) { out.marshalULong(CORBA::tk_null); }
  static void size(Sizer& s, const void*) { s.put(4); }
  static constexpr auto writeRequest = &write;
};

using WriteFn = void (*)(cdrStream&, const void*);

struct Scalar {
  HRESULT (*read)(Reader&, void*);
  WriteFn write;
  WriteFn writeRequest;  // what a client sends
  void (*size)(Sizer&, const void*);  // the bytes `write` takes
};

template <class Kind>
struct MakeScalar {
  static constexpr Scalar entry() {
    return {&Codec<Kind>::read, &Codec<Kind>::write, Codec<Kind>::writeRequest,
            &Codec<Kind>::size};
  }
};

constexpr auto kTable = scalarTable<Scalar, MakeScalar>();

const Scalar* scalarFor(VARTYPE vt) { return ::scalarFor(kTable, vt); }

// ---- reading a client's Variant

HRESULT decode(Reader& r, VARIANT& to, int level);

HRESULT decodeEmptyArray(Reader& r, VARTYPE vt, VARIANT& to) {
  // Empty arrays pass whatever their element type; one arrays cannot hold stays null.
  // Of a type they can hold, a null array means memory ran out.
  VARTYPE element = vt & ~VT_ARRAY;
  bool held = elementSize(element) != 0;
  if (held && FAILED(r.charge(kArrayDescriptorBytes))) return E_OUTOFMEMORY;
  SAFEARRAYBOUND bound{0, 0};
  to.parray = SafeArrayCreate(element, 1, &bound);
  if (!to.parray && held) return E_OUTOFMEMORY;
  to.vt = vt;
  return S_OK;
}

HRESULT readElements(Reader& r, VARTYPE element, unsigned char* data, ULONG count, int level) {
  if (element == VT_VARIANT) {
    auto* variants = reinterpret_cast<VARIANT*>(data);
    for (ULONG i = 0; i < count; ++i) {
      HRESULT hr = decode(r, variants[i], level + 1);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  const Scalar* scalar = scalarFor(element);
  ULONG size = elementSize(element);
  auto wanted = static_cast<CORBA::Short>(element);
  for (ULONG i = 0; i < count; ++i) {
    if (take<CORBA::Short>(r.in) != wanted) return E_INVALIDARG;
    HRESULT hr = scalar->read(r, data + std::size_t{i} * size);
    if (SUCCEEDED(hr)) hr = skipElements(r, level + 1);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT decodeArray(Reader& r, VARTYPE vt, VARIANT& to, int level) {
  HRESULT hr = skipAny(r, 1);  // an array's value is not used
  if (FAILED(hr)) return hr;
  VARTYPE element = vt & ~VT_ARRAY;
  auto count = take<CORBA::ULong>(r.in);
  if (count == 0) return decodeEmptyArray(r, vt, to);
  ULONG size = elementSize(element);
  if (size == 0) return E_INVALIDARG;
  holdCount(r.in, count);  // nothing is allocated for elements the request cannot hold
  std::size_t bytes = kArrayDescriptorBytes + std::size_t{count} * size + kAllocationOverhead;
  if (FAILED(r.charge(bytes, std::size_t{count} * kMinElementBytes))) return E_OUTOFMEMORY;
  SAFEARRAYBOUND bound{count, 0};
  SafeArrayOwner array(SafeArrayCreate(element, 1, &bound));
  if (!array) return E_OUTOFMEMORY;
  hr = readElements(r, element, static_cast<unsigned char*>(array->pvData), count, level);
  if (FAILED(hr)) return hr;
  to.parray = array.release();
  to.vt = vt;
  return S_OK;
}

// Nesting past the bound is refused before anything of that level is read. Leaves `to`
// VT_EMPTY on failure.
HRESULT decode(Reader& r, VARIANT& to, int level) {
  if (level > kMaxVariantNesting) return E_INVALIDARG;
  auto vt = static_cast<VARTYPE>(take<CORBA::Short>(r.in));
  if (vt & VT_BYREF) return E_INVALIDARG;
  if (vt & VT_ARRAY) return decodeArray(r, vt, to, level);
  const Scalar* scalar = scalarFor(vt);
  if (scalar == nullptr) return E_INVALIDARG;
  // All zero, and freed on every way out: the elements after a string may lie past the
  // end of the message, and the stream then throws.
  VariantVar value(VARIANT{});
  HRESULT hr = scalar->read(r, &value->llVal);
  if (FAILED(hr)) return hr;
  value->vt = vt;
  hr = skipElements(r, level);  // a scalar's elements are not used
  if (FAILED(hr)) return hr;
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

// Where encode puts a value: a stream, with the form of each scalar (what a client
// receives, or what it sends), or a Sizer that only counts.
struct StreamOut {
  cdrStream& out;
  WriteFn Scalar::*write;
  void vt(VARTYPE vt) { static_cast<CORBA::Short>(vt) >>= out; }
  void ulong(CORBA::ULong value) { out.marshalULong(value); }
  void scalar(const Scalar& scalar, const void* from) { (scalar.*write)(out, from); }
};
struct SizeOut {
  Sizer sizer;
  void vt(VARTYPE) { sizer.put(2); }
  void ulong(CORBA::ULong) { sizer.put(4); }
  void scalar(const Scalar& scalar, const void* from) { scalar.size(sizer, from); }
};

template <class Out>
void encode(Out& out, const VARIANT& from) {
  VARTYPE vt = from.vt;
  out.vt(vt);
  if (!(vt & VT_ARRAY)) {
    out.scalar(*scalarFor(vt), &from.llVal);
    out.ulong(0);
    return;
  }
  out.ulong(CORBA::tk_null);
  SAFEARRAY* array = from.parray;
  ULONG count = array->rgsabound[0].cElements;
  out.ulong(count);
  if (count == 0) return;
  // Every element in place, in order from the lower bound, whatever that bound is.
  VARTYPE element = vt & ~VT_ARRAY;
  const auto* data = static_cast<const unsigned char*>(array->pvData);
  if (element == VT_VARIANT) {
    const auto* variants = reinterpret_cast<const VARIANT*>(data);
    for (ULONG i = 0; i < count; ++i) encode(out, variants[i]);
    return;
  }
  const Scalar& scalar = *scalarFor(element);
  ULONG size = elementSize(element);
  for (ULONG i = 0; i < count; ++i) {
    out.vt(element);
    out.scalar(scalar, data + std::size_t{i} * size);
    out.ulong(0);
  }
}

void encode(cdrStream& out, const VARIANT& from, WriteFn Scalar::*write = &Scalar::write) {
  StreamOut to{out, write};
  encode(to, from);
}

// Reads as the gateway (`reply` false) or a client of it (true).
HRESULT decodeAs(cdrStream& in, VARIANT& to, DecodeBudget& budget, bool reply) {
  HRESULT hr = VariantClear(&to);
  if (FAILED(hr)) return hr;
  Reader reader{in, budget, in.currentInputPtr()};
  reader.reply = reply;
  try {
    return decode(reader, to, 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const CORBA::NO_MEMORY&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

HRESULT decodeVariant(cdrStream& in, VARIANT& to, DecodeBudget& budget) {
  return decodeAs(in, to, budget, false);
}

HRESULT decodeVariant(cdrStream& in, VARIANT& to) {
  DecodeBudget budget;
  return decodeVariant(in, to, budget);
}

HRESULT decodeReplyVariant(cdrStream& in, VARIANT& to) {
  DecodeBudget budget;
  return decodeAs(in, to, budget, true);
}

HRESULT checkEncodable(const VARIANT& from) { return check(from, 1); }

void encodeVariant(cdrStream& out, const VARIANT& from) { encode(out, from); }

void encodeRequestVariant(cdrStream& out, const VARIANT& from) {
  encode(out, from, &Scalar::writeRequest);
}

std::size_t encodedSize(const VARIANT& from, const cdrStream& codeSets, std::size_t offset) {
  SizeOut counter{{codeSets, offset}};
  encode(counter, from);
  return counter.sizer.at - offset;
}

std::size_t checkReplySize(const VARIANT& from, const cdrStream& request) {
  // A reply's GIOP header, request id, status and empty service context list; in GIOP
  // 1.2 the body that follows starts 8-aligned, here as well.
  constexpr std::size_t kHeaderBytes = 12, kReplyHeaderBytes = 24;
  std::size_t body = encodedSize(from, request, kReplyHeaderBytes);
  if (kReplyHeaderBytes - kHeaderBytes + body > omniORB::giopMaxMsgSize())
    throw CORBA::MARSHAL(omni::MARSHAL_MessageSizeExceedLimit, CORBA::COMPLETED_YES);
  return body;
}
