// The codec against the ORB itself: for a table of values, the bytes the codec writes
// are the bytes the ORB writes for the converted Variant, and what it reads from the
// ORB's bytes (either byte order, any alignment) is what the conversion makes of the
// ORB's own reading. Then the values it must refuse, with nothing left allocated.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <win/holders.h>

#include "bridge/variant_codec.h"
#include "bridge/variant_convert.h"
#include "tests/conversion/counted.h"

namespace {

using KelProv::Variant;

// ---- values as a provider makes them

VARIANT scalarOf(VARTYPE vt, const std::function<void(VARIANT&)>& fill) {
  VARIANT v{};  // all zero: a refused type holds no pointer to release
  v.vt = vt;
  fill(v);
  return v;
}
#define SCALAR(vt, member, value) scalarOf(vt, [&](VARIANT& v) { v.member = value; })

VARIANT bstr(const char16_t* text, UINT length) {
  return scalarOf(
      VT_BSTR, [=](VARIANT& v) { v.bstrVal = text ? SysAllocStringLen(text, length) : nullptr; });
}
VARIANT bstr(const std::u16string& text) {
  return bstr(text.data(), static_cast<UINT>(text.size()));
}

// A one-dimensional array; takes over `elements` (stored as their element type).
VARIANT arrayOf(VARTYPE element, std::vector<VARIANT> elements, LONG lowerBound = 0) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | element;
  v.parray = SafeArrayCreateVector(element, lowerBound, static_cast<ULONG>(elements.size()));
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  ULONG size = SafeArrayGetElemsize(v.parray);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto* slot = static_cast<unsigned char*>(data) + i * size;
    if (element == VT_VARIANT)
      std::memcpy(slot, &elements[i], sizeof(VARIANT));
    else
      std::memcpy(slot, &elements[i].llVal, size);  // the array owns a BSTR from here
  }
  SafeArrayUnaccessData(v.parray);
  return v;
}

template <class Make>
std::vector<VARIANT> many(std::size_t n, Make make) {
  std::vector<VARIANT> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}

// ---- deep comparison of two VARIANTs

ULONG scalarBytes(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
    case VT_BOOL:
    case VT_UI2:
      return 2;
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I4:
    case VT_R4:
    case VT_ERROR:
    case VT_UI4:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

std::u16string text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u"<null>"; }

std::string differs(const VARIANT& a, const VARIANT& b);

std::string differsAt(VARTYPE vt, const void* a, const void* b) {
  if (vt == VT_VARIANT)
    return differs(*static_cast<const VARIANT*>(a), *static_cast<const VARIANT*>(b));
  if (vt == VT_BSTR) {
    BSTR x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return text(x) == text(y) ? "" : "strings differ";
  }
  return std::memcmp(a, b, scalarBytes(vt)) == 0 ? "" : "values differ";
}

std::string differs(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return "vt " + std::to_string(a.vt) + " vs " + std::to_string(b.vt);
  if (!(a.vt & VT_ARRAY)) return differsAt(a.vt, &a.llVal, &b.llVal);
  if (!a.parray || !b.parray) return a.parray == b.parray ? "" : "one array is null";
  const SAFEARRAY& x = *a.parray;
  const SAFEARRAY& y = *b.parray;
  if (x.cDims != 1 || y.cDims != 1 || x.rgsabound[0].cElements != y.rgsabound[0].cElements ||
      x.rgsabound[0].lLbound != y.rgsabound[0].lLbound || x.cbElements != y.cbElements)
    return "array shapes differ";
  for (ULONG i = 0; i < x.rgsabound[0].cElements; ++i) {
    std::string why =
        differsAt(a.vt & ~VT_ARRAY, static_cast<const char*>(x.pvData) + i * x.cbElements,
                  static_cast<const char*>(y.pvData) + i * y.cbElements);
    if (!why.empty()) return "element " + std::to_string(i) + ": " + why;
  }
  return "";
}

// ---- streams

std::string bytesOf(const cdrMemoryStream& s) {
  return {static_cast<const char*>(s.bufPtr()), s.bufSize()};
}

// A stream in the given byte order, its padding zeroed, with `offset` octets before the value, so
// the value starts at every alignment a request body can give it.
struct Stream {
  Stream(bool bigEndian, int offset) : s(0, true), offset(offset) {
    if (bigEndian) s.setByteSwapFlag(false);
    for (int i = 0; i < offset; ++i) s.marshalOctet(0xA5);
  }
  void rewind() {
    s.rewindInputPtr();
    for (int i = 0; i < offset; ++i) s.unmarshalOctet();
  }
  bool atEnd() { return !s.checkInputOverrun(1, 1); }
  cdrMemoryStream s;
  int offset;
};

struct Case {
  std::string name;
  std::function<VARIANT()> make;
};

std::vector<Case> valueTable() {
  auto scalarNumbers = [] {
    return std::vector<VARIANT>{SCALAR(VT_I2, iVal, -12345),
                                SCALAR(VT_I4, lVal, -2000000000),
                                SCALAR(VT_R4, fltVal, 0.1f),
                                SCALAR(VT_R8, dblVal, -2.25e300),
                                SCALAR(VT_CY, cyVal.int64, -12345678901234),
                                SCALAR(VT_DATE, date, 45292.75),
                                SCALAR(VT_ERROR, scode, E_FAIL),
                                SCALAR(VT_BOOL, boolVal, VARIANT_TRUE),
                                SCALAR(VT_I1, cVal, -5),
                                SCALAR(VT_UI1, bVal, 200),
                                SCALAR(VT_UI2, uiVal, 65535),
                                SCALAR(VT_UI4, ulVal, 4000000000u)};
  };
  std::vector<Case> cases = {
      {"empty", [] { return scalarOf(VT_EMPTY, [](VARIANT&) {}); }},
      {"null", [] { return scalarOf(VT_NULL, [](VARIANT&) {}); }},
      {"string with a surrogate pair", [] { return bstr(u"h\u00e9 \xD83D\xDE00 x"); }},
      {"lone surrogates", [] { return bstr(u"\xDC00-\xD800"); }},
      {"empty string", [] { return bstr(u""); }},
      {"null BSTR", [] { return bstr(nullptr, 0); }},
      {"string cut at its first null", [] { return bstr(u"ab\0cd", 5); }},
      {"long string", [] { return bstr(std::u16string(5000, u'\u4e2d')); }},
      {"empty I4 array", [] { return arrayOf(VT_I4, {}); }},
      {"empty array of a refused type", [] { return arrayOf(VT_DISPATCH, {}); }},
      {"R8 array of 20,000",
       [] {
         return arrayOf(
             VT_R8, many(20000, [](std::size_t i) { return SCALAR(VT_R8, dblVal, i * 0.5 - 7); }));
       }},
      {"I4 array, lower bound 5",
       [] {
         return arrayOf(
             VT_I4, many(3, [](std::size_t i) { return SCALAR(VT_I4, lVal, LONG(10 * i)); }), 5);
       }},
      {"BSTR array with a null and a pair",
       [] {
         return arrayOf(VT_BSTR,
                        {bstr(u"one"), bstr(nullptr, 0), bstr(u"\xD83D\xDE00"), bstr(u"")});
       }},
      {"VARIANT array of every scalar", [=] { return arrayOf(VT_VARIANT, scalarNumbers()); }},
      {"nested VARIANT arrays",
       [] {
         return arrayOf(VT_VARIANT,
                        {SCALAR(VT_I4, lVal, 1),
                         arrayOf(VT_VARIANT, {bstr(u"in"), arrayOf(VT_BSTR, {bstr(u"deep")}),
                                              arrayOf(VT_I2, {SCALAR(VT_I2, iVal, 3)}, -2)}),
                         arrayOf(VT_VARIANT, {}), scalarOf(VT_EMPTY, [](VARIANT&) {})});
       }},
      {"64 levels, the most accepted",
       [] {
         VARIANT v = SCALAR(VT_I4, lVal, 7);
         for (int level = 1; level < kMaxVariantNesting; ++level) v = arrayOf(VT_VARIANT, {v});
         return v;
       }},
  };
  std::vector<VARIANT> numbers = scalarNumbers();
  for (VARIANT& v : numbers) {
    VARIANT copy = v;
    cases.push_back({"scalar vt " + std::to_string(v.vt), [=] { return copy; }});
    cases.push_back({"array of vt " + std::to_string(v.vt), [=] {
                       return arrayOf(copy.vt, {copy, copy});
                     }});
  }
  return cases;
}

class Codec : public NoLeaks<> {};

TEST_F(Codec, WritesTheOrbsBytesOfTheConvertedValue) {
  for (const Case& c : valueTable()) {
    SCOPED_TRACE(c.name);
    VariantVar value(c.make());
    Variant converted;
    ASSERT_EQ(toCorbaVariant(*value.get(), converted), S_OK);
    ASSERT_EQ(checkEncodable(*value.get()), S_OK);
    for (int offset = 0; offset < 8; ++offset) {
      Stream orb(false, offset), ours(false, offset);
      converted >>= orb.s;
      encodeVariant(ours.s, *value.get());
      ASSERT_EQ(bytesOf(ours.s), bytesOf(orb.s)) << "offset " << offset;
    }
  }
}

// What clients send: every provider value of the table as the gateway would hand it
// out, and the values only a client sends (VT_UI1 travels back as a short).
std::vector<std::pair<std::string, Variant>> clientValues() {
  std::vector<std::pair<std::string, Variant>> values;
  for (const Case& c : valueTable()) {
    VariantVar value(c.make());
    Variant sent;
    EXPECT_EQ(toCorbaVariant(*value.get(), sent), S_OK) << c.name;
    values.emplace_back(c.name, sent);
  }
  auto shortFor = [](VARTYPE vt, CORBA::Short s) {
    Variant v;
    v.vt = static_cast<CORBA::Short>(vt);
    v.value <<= s;
    return v;
  };
  values.emplace_back("UI1 sent as a short", shortFor(VT_UI1, 200));
  values.emplace_back("I1 keeps the low byte", shortFor(VT_I1, 0x1234));
  Variant bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.array.length(2);
  bytes.array[0] = shortFor(VT_UI1, 1);
  bytes.array[1] = shortFor(VT_UI1, -1);
  values.emplace_back("UI1 array", bytes);
  Variant mixed;
  mixed.vt = VT_ARRAY | VT_VARIANT;
  mixed.array.length(2);
  mixed.array[0] = shortFor(VT_UI1, 7);
  mixed.array[1] = bytes;
  values.emplace_back("UI1 in VARIANT arrays", mixed);
  return values;
}

TEST_F(Codec, ReadsWhatTheConversionMakesOfTheOrbsReading) {
  for (const auto& [name, sent] : clientValues()) {
    SCOPED_TRACE(name);
    for (bool bigEndian : {false, true}) {
      for (int offset : {0, 1, 2, 3, 4, 5, 6, 7}) {
        Stream wire(bigEndian, offset);
        sent >>= wire.s;
        wire.rewind();
        Variant received;
        received <<= wire.s;
        VariantVar expected;
        HRESULT converted = toComVariant(received, *expected.get());

        wire.rewind();
        VariantVar decoded;
        ASSERT_EQ(decodeVariant(wire.s, *decoded.get()), converted) << bigEndian << offset;
        if (FAILED(converted)) continue;  // a VT_UI1 sent back as it arrived
        EXPECT_TRUE(wire.atEnd());
        ASSERT_EQ(differs(*decoded.get(), *expected.get()), "") << bigEndian << offset;
      }
    }
  }
}

TEST_F(Codec, BigEndianInputReallyIsBigEndian) {
  Stream wire(true, 0);
  Variant v;
  v.vt = VT_I4;
  v.value <<= CORBA::Long(0x01020304);
  v >>= wire.s;
  EXPECT_EQ(bytesOf(wire.s).substr(0, 2), std::string("\0\3", 2));
}

// ---- refusals, each from hand-written bytes

// Builds the bytes of a request body piece by piece, as a hostile client would.
struct Wire {
  Wire& s(CORBA::Short v) {
    v >>= out;
    return *this;
  }
  Wire& l(CORBA::ULong v) {
    v >>= out;
    return *this;
  }
  Wire& d(CORBA::Double v) {
    v >>= out;
    return *this;
  }
  Wire& w(const wchar_t* text) {
    out.marshalWString(text);
    return *this;
  }
  template <class Fill>
  Wire& repeat(int n, Fill fill) {
    for (int i = 0; i < n; ++i) fill(*this);
    return *this;
  }
  cdrMemoryStream out;
};

TEST_F(Codec, RefusesWhatTheConversionGivesNoMeaningTo) {
  const CORBA::ULong tkNull = CORBA::tk_null, tkLong = CORBA::tk_long, tkShort = CORBA::tk_short;
  struct {
    const char* name;
    std::function<void(Wire&)> bytes;
  } cases[] = {
      {"a long where VT_I2 asks a short", [&](Wire& w) { w.s(VT_I2).l(tkLong).l(5).l(0); }},
      {"a short where VT_I4 asks a long", [&](Wire& w) { w.s(VT_I4).l(tkShort).s(5).l(0); }},
      {"an unsigned short for VT_UI1", [&](Wire& w) { w.s(VT_UI1).l(CORBA::tk_ushort).s(5).l(0); }},
      {"a struct TypeCode with 100 members and none present",
       [&](Wire& w) { w.s(VT_I4).l(CORBA::tk_struct).l(4000).l(100); }},
      {"a sequence TypeCode", [&](Wire& w) { w.s(VT_I4).l(CORBA::tk_sequence).l(12).l(1); }},
      {"an any TypeCode", [&](Wire& w) { w.s(VT_I4).l(CORBA::tk_any).l(0); }},
      {"an alias of long", [&](Wire& w) { w.s(VT_I4).l(CORBA::tk_alias).l(40); }},
      {"a TypeCode indirection", [&](Wire& w) { w.s(VT_I4).l(0xFFFFFFFF).l(0xFFFFFFF8); }},
      {"a bounded wstring", [&](Wire& w) { w.s(VT_BSTR).l(CORBA::tk_wstring).l(5).w(L"ab").l(0); }},
      {"a value for VT_EMPTY", [&](Wire& w) { w.s(VT_EMPTY).l(tkLong).l(1).l(0); }},
      {"a refused scalar type", [&](Wire& w) { w.s(VT_DISPATCH).l(tkNull).l(0); }},
      {"VT_VARIANT as a scalar", [&](Wire& w) { w.s(VT_VARIANT).l(tkNull).l(0); }},
      {"VT_BYREF", [&](Wire& w) { w.s(VT_BYREF | VT_I4).l(tkLong).l(1).l(0); }},
      {"elements under a scalar",
       [&](Wire& w) { w.s(VT_I4).l(tkLong).l(1).l(1).s(VT_I4).l(tkLong).l(2).l(0); }},
      {"a value on an array", [&](Wire& w) { w.s(VT_ARRAY | VT_I4).l(tkLong).l(1).l(0); }},
      {"an element of another type",
       [&](Wire& w) { w.s(VT_ARRAY | VT_I4).l(tkNull).l(1).s(VT_I2).l(tkShort).s(1).l(0); }},
      {"elements under an element",
       [&](Wire& w) {
         w.s(VT_ARRAY | VT_I4)
             .l(tkNull)
             .l(1)
             .s(VT_I4)
             .l(tkLong)
             .l(1)
             .l(1)
             .s(VT_I4)
             .l(tkLong)
             .l(1)
             .l(0);
       }},
      {"elements of a refused type",
       [&](Wire& w) { w.s(VT_ARRAY | VT_DISPATCH).l(tkNull).l(1).s(VT_DISPATCH).l(tkNull).l(0); }},
      {"elements of VT_EMPTY",
       [&](Wire& w) { w.s(VT_ARRAY | VT_EMPTY).l(tkNull).l(1).s(VT_EMPTY).l(tkNull).l(0); }},
      {"more elements than bytes left",
       [&](Wire& w) {
         w.s(VT_ARRAY | VT_R8).l(tkNull).l(1000).repeat(99, [](Wire& e) {
           e.s(VT_R8).l(CORBA::tk_double).d(1).l(0);
         });
       }},
      {"a count near 2^32", [&](Wire& w) { w.s(VT_ARRAY | VT_VARIANT).l(tkNull).l(0xFFFFFFF0); }},
      {"a string longer than the bytes left",
       [&](Wire& w) { w.s(VT_BSTR).l(CORBA::tk_wstring).l(0).l(0x7FFFFFF0); }},
      {"cut short", [&](Wire& w) { w.s(VT_R8).l(CORBA::tk_double); }},
      {"cut after a whole string, before its element count",
       [&](Wire& w) { w.s(VT_BSTR).l(CORBA::tk_wstring).l(0).w(L"left alive"); }},
      {"65 levels",
       [&](Wire& w) {
         w.repeat(64, [&](Wire& e) { e.s(VT_ARRAY | VT_VARIANT).l(tkNull).l(1); })
             .s(VT_I4)
             .l(tkLong)
             .l(7)
             .l(0);
       }},
      {"175,000 levels",
       [&](Wire& w) {
         w.repeat(175000, [&](Wire& e) { e.s(VT_ARRAY | VT_VARIANT).l(tkNull).l(1); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    c.bytes(wire);
    wire.out.rewindInputPtr();
    VariantVar to;
    to->vt = VT_I4;  // cleared first, empty after
    EXPECT_EQ(decodeVariant(wire.out, *to.get()), E_INVALIDARG);
    EXPECT_EQ(to->vt, VT_EMPTY);
  }
}

// The codec takes exactly what the conversion takes: where the ORB's reading of a value
// is refused by the conversion, the codec refuses the same bytes.
TEST_F(Codec, BoundedStringsAreRefusedAsTheConversionRefusesThem) {
  Variant v;
  v.vt = VT_BSTR;
  v.value <<= CORBA::Any::from_wstring(L"ab", 5);
  VariantVar converted;
  EXPECT_EQ(toComVariant(v, *converted.get()), E_INVALIDARG);
}

TEST_F(Codec, RefusesToWriteWhatTheConversionRefuses) {
  std::vector<std::function<VARIANT()>> refused = {
      [] { return scalarOf(VT_DISPATCH, [](VARIANT&) {}); },
      [] { return scalarOf(VT_BYREF | VT_I4, [](VARIANT&) {}); },
      [] { return scalarOf(VT_ARRAY | VT_I4, [](VARIANT&) {}); },  // no array
      [] {
        SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
        return scalarOf(VT_ARRAY | VT_I4,
                        [&](VARIANT& v) { v.parray = SafeArrayCreate(VT_I4, 2, square); });
      },
      [] {
        return scalarOf(VT_ARRAY | VT_R8,
                        [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_BSTR, 0, 1); });
      },
      [] {
        return scalarOf(VT_ARRAY | VT_BSTR,
                        [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_R8, 0, 1); });
      },
      [] {
        return scalarOf(VT_ARRAY | VT_I4,
                        [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_I2, 0, 1); });
      },
      [] {
        VARIANT v = SCALAR(VT_I4, lVal, 7);
        for (int level = 0; level < kMaxVariantNesting; ++level) v = arrayOf(VT_VARIANT, {v});
        return v;
      },
      [] {
        return arrayOf(VT_VARIANT, {SCALAR(VT_I4, lVal, 1), scalarOf(VT_DECIMAL, [](VARIANT&) {})});
      },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    VariantVar value(refused[i]());
    Variant converted;
    EXPECT_EQ(checkEncodable(*value.get()), E_INVALIDARG) << i;
    EXPECT_EQ(toCorbaVariant(*value.get(), converted), E_INVALIDARG) << i;
  }
}

// A provider array whose stored type differs but whose elements are plain values of the
// same size is read as the VARIANT says, by the conversion and the codec alike.
TEST_F(Codec, SameSizePlainArraysAreReadAsTheVariantSays) {
  struct {
    VARTYPE says, stored;
  } cases[] = {{VT_BOOL, VT_I2}, {VT_UI4, VT_I4}, {VT_I4, VT_R4}, {VT_DATE, VT_R8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    VariantVar value;
    value->vt = VT_ARRAY | c.says;
    value->parray = SafeArrayCreateVector(c.stored, 0, 2);
    std::memset(value->parray->pvData, 0xFF, 2 * SafeArrayGetElemsize(value->parray));
    Variant converted;
    ASSERT_EQ(toCorbaVariant(*value.get(), converted), S_OK);
    EXPECT_EQ(converted.array[0].vt, static_cast<CORBA::Short>(c.says));
    ASSERT_EQ(checkEncodable(*value.get()), S_OK);
    cdrMemoryStream orb(0, true), ours(0, true);  // padding zeroed in both
    converted >>= orb;
    encodeVariant(ours, *value.get());
    EXPECT_EQ(bytesOf(ours), bytesOf(orb));
  }
}

}  // namespace
