// The conversion both ways, on values built from the fuzzer's bytes. The first byte
// chooses the direction (bit 0 clear: a provider's VARIANT first, set: a client's
// KelProv::Variant first) and, in bits 4-7, k: the conversion to a VARIANT runs once
// more with every k-th BSTR or array allocation failing. The rest builds the value:
// any VARTYPE (arrays of any element type, stored as the same or another type, of one
// or two dimensions and any lower bound, nested past the bound), numbers of any bits,
// text of any units; for a Variant, an any of any basic type and elements under any vt.
//
// Every input: nothing left alive. checkEncodable agrees with toCorbaVariant, and the
// codec writes the bytes the ORB writes for the converted value. Where both directions
// accept, the value comes back the same; the codec reading the ORB's bytes reads what the
// conversion does, where it accepts them.
#include <omniORB4/CORBA.h>

#include <KelProv.hh>

#include <string>

#include <win/holders.h>

#include "bridge/variant_codec.h"
#include "bridge/variant_convert.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr VARTYPE kTypes[] = {VT_EMPTY,   VT_NULL,    VT_I2,      VT_I4,       VT_R4,    VT_R8,
                              VT_CY,      VT_DATE,    VT_BSTR,    VT_DISPATCH, VT_ERROR, VT_BOOL,
                              VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1,       VT_UI1,   VT_UI2,
                              VT_UI4,     VT_I8,      VT_UI8,     VT_INT,      VT_UINT,  VT_RECORD,
                              VT_VOID,    VT_HRESULT, VT_LPSTR,   VT_INT_PTR};
constexpr int kDeepest = kMaxVariantNesting + 4;

VARTYPE pickType(std::uint8_t b) { return kTypes[(b & 31) % std::size(kTypes)]; }

// One type byte: bits 0-4 the type from the table, bit 5 VT_ARRAY, bit 6 VT_BYREF; with
// bit 7 set, the next two bytes are the vt as is.
VARTYPE takeVartype(FuzzBytes& in) {
  std::uint8_t b = in.byte();
  if (b & 0x80) return in.value<VARTYPE>();
  VARTYPE vt = pickType(b);
  if (b & 0x20) vt |= VT_ARRAY;
  if (b & 0x40) vt |= VT_BYREF;
  return vt;
}

BSTR takeText(FuzzBytes& in) {
  std::uint8_t n = in.byte();
  if (n == 0xFF) return nullptr;
  std::u16string units;
  for (int i = 0; i < n && in.left() > 0; ++i) units += in.value<char16_t>();
  return SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
}

// ---- a provider's VARIANT

void buildVariant(FuzzBytes& in, VARIANT& to, int level);

// Elements of `stored` type at `data`, `count` of them, `size` bytes each.
void fillElements(FuzzBytes& in, VARTYPE stored, unsigned char* data, ULONG count, ULONG size,
                  int level) {
  for (ULONG i = 0; i < count; ++i) {
    unsigned char* slot = data + std::size_t{i} * size;
    if (stored == VT_VARIANT) {
      buildVariant(in, *reinterpret_cast<VARIANT*>(slot), level + 1);
    } else if (stored == VT_BSTR) {
      BSTR text = takeText(in);
      std::memcpy(slot, &text, sizeof text);
    } else if (stored != VT_DISPATCH && stored != VT_UNKNOWN && stored != VT_RECORD) {
      in.fill(slot, size);
    }
  }
}

// One array byte: bit 6 a null array, bit 5 two dimensions, bit 7 the elements stored as
// the type of bits 0-4 rather than the declared one. Then per dimension a count (0-8) and
// a signed lower bound.
SAFEARRAY* buildArray(FuzzBytes& in, VARTYPE declared, int level) {
  std::uint8_t b = in.byte();
  if (b & 0x40) return nullptr;
  VARTYPE stored = b & 0x80 ? pickType(b) : declared;
  UINT dims = b & 0x20 ? 2 : 1;
  SAFEARRAYBOUND bounds[2];
  for (UINT d = 0; d < dims; ++d) {
    bounds[d].cElements = in.byte() % 9;
    bounds[d].lLbound = static_cast<std::int8_t>(in.byte());
  }
  SAFEARRAY* array = SafeArrayCreate(stored, dims, bounds);
  if (array == nullptr) return nullptr;
  ULONG count = 1;
  for (UINT d = 0; d < dims; ++d) count *= bounds[d].cElements;
  fillElements(in, stored, static_cast<unsigned char*>(array->pvData), count,
               SafeArrayGetElemsize(array), level);
  return array;
}

void buildVariant(FuzzBytes& in, VARIANT& to, int level) {
  VariantInit(&to);
  VARTYPE vt = level > kDeepest ? VARTYPE{VT_EMPTY} : takeVartype(in);
  to.vt = vt;
  // Pointers are left null, where the VARIANT holds one the conversion refuses.
  if (vt & VT_BYREF) return;
  if (vt & VT_ARRAY) {
    to.parray = buildArray(in, vt & VT_TYPEMASK, level);
    if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 && to.parray) {
      SafeArrayDestroy(to.parray);  // a vt VariantClear would refuse could not free it
      to.parray = nullptr;
    }
    return;
  }
  if (vt == VT_BSTR)
    to.bstrVal = takeText(in);
  else if (numberBytes(vt) != 0)
    in.fill(&to.llVal, numberBytes(vt));
}

// ---- a client's Variant

void buildCorbaVariant(FuzzBytes& in, KelProv::Variant& to, int level);

// Set when a text of this input holds a wchar no UTF-16 unit can be: only local code
// makes those, so the ORB's bytes of such a value are no client's.
bool localOnlyText = false;

CORBA::WChar* takeWString(FuzzBytes& in) {
  std::uint8_t n = in.byte();
  CORBA::WChar* text = CORBA::wstring_alloc(n);
  CORBA::ULong i = 0;
  for (; i < n && in.left() > 0; ++i) {
    // Mostly UTF-16 units, as clients send; now and then any 32 bits.
    auto unit = in.value<std::uint16_t>();
    text[i] = unit == 0xFFFF ? static_cast<CORBA::WChar>(in.value<std::uint32_t>()) : unit;
    if (text[i] == 0) text[i] = 1;
    if (static_cast<std::uint32_t>(text[i]) > 0xFFFF) localOnlyText = true;
  }
  text[i] = 0;
  return text;
}

// One kind byte for the any: nothing, or a value of one of the basic types.
void buildAny(FuzzBytes& in, CORBA::Any& to, int level) {
  // clang-format off
  switch (in.byte() % 16) {
    case 0: break;
    case 1: to <<= in.value<CORBA::Short>(); break;
    case 2: to <<= in.value<CORBA::UShort>(); break;
    case 3: to <<= in.value<CORBA::Long>(); break;
    case 4: to <<= in.value<CORBA::ULong>(); break;
    case 5: to <<= in.value<CORBA::LongLong>(); break;
    case 6: to <<= in.value<CORBA::ULongLong>(); break;
    case 7: to <<= in.value<CORBA::Float>(); break;
    case 8: to <<= in.value<CORBA::Double>(); break;
    case 9: to <<= CORBA::Any::from_boolean(in.byte() & 1); break;
    case 10: to <<= CORBA::Any::from_octet(in.byte()); break;
    case 11: to <<= CORBA::Any::from_char(static_cast<char>(in.byte())); break;
    case 12: to <<= CORBA::Any::from_wchar(in.value<std::uint16_t>()); break;
    case 13: to <<= "text"; break;
    case 14: to <<= CORBA::Any::from_wstring(takeWString(in), 0, 1); break;  // adopted
    case 15:
      if (level < kDeepest) {
        auto* inner = new KelProv::Variant;
        buildCorbaVariant(in, *inner, level + 1);
        to <<= inner;  // adopted, not copied: a copy cannot hold text outside the code set
      }
      break;
  }
  // clang-format on
}

void buildCorbaVariant(FuzzBytes& in, KelProv::Variant& to, int level) {
  to.vt = static_cast<CORBA::Short>(level > kDeepest ? VARTYPE{VT_EMPTY} : takeVartype(in));
  if (level > kDeepest) return;
  buildAny(in, to.value, level);
  CORBA::ULong count = in.byte() % 9;  // elements under any vt, arrays or not
  to.array.length(count);
  for (CORBA::ULong i = 0; i < count; ++i) buildCorbaVariant(in, to.array[i], level + 1);
}

// ---- the checks

std::string bytesOf(const cdrMemoryStream& s) {
  return {static_cast<const char*>(s.bufPtr()), s.bufSize()};
}

// A client's value: toComVariant, and with allocations failing the same result or
// E_OUTOFMEMORY with nothing made; the codec on the ORB's bytes of it reads the same
// value where it accepts them. Returns toComVariant's result, the value in `to`.
HRESULT checkToCom(const KelProv::Variant& from, VARIANT& to, unsigned failEvery) {
  HRESULT hr = toComVariant(from, to);
  FUZZ_CHECK(hr == S_OK || hr == E_INVALIDARG, "toComVariant gave " + std::to_string(hr));
  if (FAILED(hr)) FUZZ_CHECK(to.vt == VT_EMPTY, "a refused conversion left a value");

  cdrMemoryStream wire(0, true);
  bool sendable = !localOnlyText;
  try {
    if (sendable) from >>= wire;
  } catch (const CORBA::SystemException&) {
    sendable = false;  // text the code set cannot carry
  }
  VariantVar decoded;
  if (sendable && decodeVariant(wire, *decoded.get()) == S_OK) {
    FUZZ_CHECK(hr == S_OK, "the codec reads a value the conversion refuses");
    std::string why = variantDifference(to, *decoded.get());
    FUZZ_CHECK(why.empty(), "the codec and the conversion read different values: " + why);
  }

  if (failEvery != 0) {
    VariantVar failing;
    platform::failAllocations(failEvery);
    HRESULT again = toComVariant(from, *failing.get());
    platform::failAllocations(0);
    if (again == E_OUTOFMEMORY) {
      FUZZ_CHECK(failing->vt == VT_EMPTY, "a conversion that ran out of memory left a value");
    } else {
      FUZZ_CHECK(again == hr, "with allocations failing the conversion gave another result");
      if (hr == S_OK) {
        std::string why = variantDifference(to, *failing.get());
        FUZZ_CHECK(why.empty(), "with allocations failing the conversion gave another value");
      }
    }
  }
  return hr;
}

// A provider's value: toCorbaVariant, checkEncodable agreeing with it, and the codec's
// bytes the ORB's. Returns toCorbaVariant's result, the value in `to`.
HRESULT checkToCorba(const VARIANT& from, KelProv::Variant& to) {
  HRESULT hr = toCorbaVariant(from, to);
  FUZZ_CHECK(hr == checkEncodable(from), "checkEncodable and toCorbaVariant disagree");
  if (hr == S_OK) {
    cdrMemoryStream orb(0, true), ours(0, true);  // padding zeroed in both
    to >>= orb;
    encodeVariant(ours, from);
    FUZZ_CHECK(bytesOf(orb) == bytesOf(ours), "the codec writes other bytes than the ORB");
  }
  return hr;
}

void providerFirst(FuzzBytes& in, unsigned failEvery) {
  VariantVar value;
  buildVariant(in, *value.get(), 1);
  KelProv::Variant converted;
  if (checkToCorba(*value.get(), converted) != S_OK) return;
  VariantVar back;
  if (checkToCom(converted, *back.get(), failEvery) != S_OK) return;
  std::string why = variantDifference(*value.get(), *back.get());
  FUZZ_CHECK(why.empty(), "the value came back changed: " + why);
}

void clientFirst(FuzzBytes& in, unsigned failEvery) {
  KelProv::Variant value;
  buildCorbaVariant(in, value, 1);
  VariantVar converted;
  if (checkToCom(value, *converted.get(), failEvery) != S_OK) return;
  KelProv::Variant sent;
  HRESULT hr = checkToCorba(*converted.get(), sent);
  // What a client may write, a client may read back; only an empty array of a type
  // arrays cannot hold has no array to send.
  FUZZ_CHECK(hr == S_OK || holdsNullArray(*converted.get()),
             "a value accepted from a client cannot be sent back");
  if (hr != S_OK) return;
  VariantVar back;
  if (checkToCom(sent, *back.get(), 0) != S_OK) return;
  std::string why = variantDifference(*converted.get(), *back.get());
  FUZZ_CHECK(why.empty(), "the value came back changed: " + why);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initFuzzOrb("variant_convert_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  LiveCounts live;
  FuzzBytes in(data + 1, size - 1);
  localOnlyText = false;
  unsigned failEvery = data[0] >> 4;
  if (data[0] & 1)
    clientFirst(in, failEvery);
  else
    providerFirst(in, failEvery);
  live.check();
  return 0;
}
