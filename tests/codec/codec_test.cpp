// The codec against the ORB itself: for a table of values, the bytes the codec writes
// are the bytes the ORB writes for the converted Variant, and what it reads from the
// ORB's bytes (either byte order, any alignment) is what the conversion makes of the
// ORB's own reading, the members a vt does not use read and discarded. Then the size of
// what it writes, and the values it must refuse to write.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <win/holders.h>

#include "bridge/variant_codec.h"
#include "bridge/variant_convert.h"
#include "tests/codec/unused_members.h"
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


std::string differs(const VARIANT& a, const VARIANT& b);

std::string differsAt(VARTYPE vt, const void* a, const void* b) {
  if (vt == VT_VARIANT)
    return differs(*static_cast<const VARIANT*>(a), *static_cast<const VARIANT*>(b));
  if (vt == VT_BSTR) {
    BSTR x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return units(x) == units(y) ? "" : "strings differ";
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

// ---- members a vt does not use

// Each case as the ORB writes it: the codec reads it, to its end, as the value it means.
TEST_F(Codec, ReadsAndDiscardsTheMembersAVtDoesNotUse) {
  for (const unused::Case& c : unused::cases()) {
    SCOPED_TRACE(c.name);
    VariantVar meant;
    ASSERT_EQ(toComVariant(c.means, *meant.get()), S_OK);
    for (bool bigEndian : {false, true}) {
      for (int offset : {0, 1, 2, 3, 4, 5, 6, 7}) {
        Stream wire(bigEndian, offset);
        c.sent >>= wire.s;
        wire.rewind();
        VariantVar decoded;
        ASSERT_EQ(decodeVariant(wire.s, *decoded.get()), S_OK) << bigEndian << offset;
        EXPECT_TRUE(wire.atEnd());
        ASSERT_EQ(differs(*decoded.get(), *meant.get()), "") << bigEndian << offset;
      }
    }
  }
}

// ---- the size of a reply

TEST_F(Codec, CountsTheBytesItWrites) {
  for (const Case& c : valueTable()) {
    SCOPED_TRACE(c.name);
    VariantVar value(c.make());
    for (int offset = 0; offset < 8; ++offset) {
      Stream ours(false, offset);
      encodeVariant(ours.s, *value.get());
      EXPECT_EQ(encodedSize(*value.get(), ours.s, offset), ours.s.bufSize() - offset) << offset;
    }
  }
}

// A reply larger than the ORB may send is refused with the ORB's own exception for it,
// before any of it is written; the largest that fits passes.
TEST_F(Codec, RefusesAReplyPastTheMessageLimit) {
  cdrMemoryStream request(0, true);
  std::size_t limit = omniORB::giopMaxMsgSize();
  auto string = [](std::size_t units) { return VariantVar(bstr(std::u16string(units, u'x'))); };
  auto bodyOf = [&](std::size_t units) { return encodedSize(*string(units).get(), request, 24); };
  // The longest string whose reply fits: the reply header's 12 bytes after the GIOP
  // header, then the body.
  std::size_t units = limit / 2;
  while (12 + bodyOf(units) > limit) --units;
  EXPECT_EQ(checkReplySize(*string(units).get(), request), bodyOf(units));
  try {
    checkReplySize(*string(units + 1).get(), request);
    ADD_FAILURE() << "a reply past the limit passed";
  } catch (const CORBA::MARSHAL& e) {
    EXPECT_EQ(e.minor(), omni::MARSHAL_MessageSizeExceedLimit);
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_YES);
  }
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
