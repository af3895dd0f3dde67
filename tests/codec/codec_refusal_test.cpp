// The values the codec refuses, each from hand-written bytes: its own refusals are
// HRESULTs, the stream's are the exceptions the ORB's own reading of the same bytes
// raises, and what a value may hold is bounded by its size and by a shared pool. Nothing
// is left allocated.
#include <functional>
#include <string>
#include <utility>

#include <win/holders.h>

#include "bridge/variant_codec.h"
#include "bridge/variant_convert.h"
#include "tests/conversion/counted.h"

namespace {

using KelProv::Variant;

class CodecRefusals : public NoLeaks<> {};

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

Wire& emptyArrays(Wire& w, int n) {
  return w.s(VT_ARRAY | VT_VARIANT).l(CORBA::tk_null).l(n).repeat(n, [](Wire& e) {
    e.s(VT_ARRAY | VT_VARIANT).l(CORBA::tk_null).l(0);
  });
}

TEST_F(CodecRefusals, RefusesWhatTheConversionGivesNoMeaningTo) {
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
      {"a refused scalar type", [&](Wire& w) { w.s(VT_DISPATCH).l(tkNull).l(0); }},
      {"VT_VARIANT as a scalar", [&](Wire& w) { w.s(VT_VARIANT).l(tkNull).l(0); }},
      {"VT_BYREF", [&](Wire& w) { w.s(VT_BYREF | VT_I4).l(tkLong).l(1).l(0); }},
      {"an element of another type",
       [&](Wire& w) { w.s(VT_ARRAY | VT_I4).l(tkNull).l(1).s(VT_I2).l(tkShort).s(1).l(0); }},
      {"elements of a refused type",
       [&](Wire& w) { w.s(VT_ARRAY | VT_DISPATCH).l(tkNull).l(1).s(VT_DISPATCH).l(tkNull).l(0); }},
      {"elements of VT_EMPTY",
       [&](Wire& w) { w.s(VT_ARRAY | VT_EMPTY).l(tkNull).l(1).s(VT_EMPTY).l(tkNull).l(0); }},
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
      {"a struct TypeCode in an unused value",
       [&](Wire& w) { w.s(VT_EMPTY).l(CORBA::tk_struct).l(4000).l(100); }},
      {"anys inside an unused value, 65 deep",
       [&](Wire& w) {
         w.s(VT_NULL).repeat(65, [](Wire& e) { e.l(CORBA::tk_any); }).l(tkNull).l(0);
       }},
      {"unused elements 65 levels deep",
       [&](Wire& w) {
         w.s(VT_I4).l(tkLong).l(1).l(1).repeat(64, [&](Wire& e) { e.s(VT_EMPTY).l(tkNull).l(1); });
       }},
      {"an unused element of 175,000 levels",
       [&](Wire& w) {
         w.s(VT_ARRAY | VT_I4)
             .l(tkNull)
             .l(1)
             .s(VT_I4)
             .l(tkLong)
             .l(1)
             .l(1)
             .repeat(175000, [&](Wire& e) { e.s(VT_I4).l(tkNull).l(1); });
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

// The stream's own refusals reach the caller as the exception the ORB's reading of the
// same bytes raises, minor code and all.
TEST_F(CodecRefusals, PassesTheStreamsExceptionsOnAsTheOrbRaisesThem) {
  const CORBA::ULong tkNull = CORBA::tk_null, tkWString = CORBA::tk_wstring;
  struct {
    const char* name;
    std::function<void(Wire&)> bytes;
  } cases[] = {
      {"more elements than bytes left",
       [&](Wire& w) {
         w.s(VT_ARRAY | VT_R8).l(tkNull).l(1000).repeat(99, [](Wire& e) {
           e.s(VT_R8).l(CORBA::tk_double).d(1).l(0);
         });
       }},
      {"a count near 2^32", [&](Wire& w) { w.s(VT_ARRAY | VT_VARIANT).l(tkNull).l(0xFFFFFFF0); }},
      {"unused elements past the end",
       [&](Wire& w) { w.s(VT_I4).l(CORBA::tk_long).l(1).l(0xFFFFFFF0); }},
      {"a string longer than the bytes left",
       [&](Wire& w) { w.s(VT_BSTR).l(tkWString).l(0).l(0x7FFFFFF0); }},
      {"cut short", [&](Wire& w) { w.s(VT_R8).l(CORBA::tk_double); }},
      {"cut after a whole string, before its element count",
       [&](Wire& w) { w.s(VT_BSTR).l(tkWString).l(0).w(L"left alive"); }},
  };
  auto raised = [](const std::function<void()>& read) -> std::pair<std::string, CORBA::ULong> {
    try {
      read();
    } catch (const CORBA::SystemException& e) {
      return {e._name(), e.minor()};
    }
    return {"nothing", 0};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    c.bytes(wire);
    wire.out.rewindInputPtr();
    auto byOrb = raised([&] {
      Variant v;
      v <<= wire.out;
    });
    EXPECT_NE(byOrb.first, "nothing");
    wire.out.rewindInputPtr();
    VariantVar to;
    to->vt = VT_I4;
    auto byCodec = raised([&] { decodeVariant(wire.out, *to.get()); });
    EXPECT_EQ(byCodec, byOrb);
    EXPECT_EQ(to->vt, VT_EMPTY);
  }
}

// An empty array costs a descriptor of its own, five times its bytes: a value made of
// them is refused once it holds three times its bytes and a little, whatever its size.
TEST_F(CodecRefusals, AValueHoldsAtMostASmallMultipleOfItsBytes) {
  Wire few;
  emptyArrays(few, 100);
  few.out.rewindInputPtr();
  VariantVar small;
  EXPECT_EQ(decodeVariant(few.out, *small.get()), S_OK);

  Wire many;
  emptyArrays(many, 5000);
  many.out.rewindInputPtr();
  DecodeBudget budget;
  VariantVar refused;
  refused->vt = VT_I4;
  EXPECT_EQ(decodeVariant(many.out, *refused.get(), budget), E_OUTOFMEMORY);
  EXPECT_EQ(refused->vt, VT_EMPTY);
  EXPECT_LE(budget.held(), kDecodeMultiple * many.out.bufSize() + kDecodeSlackBytes);
}

// Values held at once share one pool: past it the next is refused until one is freed.
TEST_F(CodecRefusals, ValuesInFlightShareOnePool) {
  DecodePool pool(kLeastDecodeBudget);
  Wire wire;
  wire.s(VT_ARRAY | VT_R8).l(CORBA::tk_null).l(80000).repeat(80000, [](Wire& e) {
    e.s(VT_R8).l(CORBA::tk_double).d(2).l(0);
  });
  auto read = [&](DecodeBudget& budget, VariantVar& to) {
    wire.out.rewindInputPtr();
    return decodeVariant(wire.out, *to.get(), budget);
  };
  {
    DecodeBudget first(pool);
    VariantVar held;
    ASSERT_EQ(read(first, held), S_OK);
    EXPECT_GT(pool.held(), 640000u);
    DecodeBudget second(pool);
    VariantVar refused;
    EXPECT_EQ(read(second, refused), E_OUTOFMEMORY);
    EXPECT_EQ(refused->vt, VT_EMPTY);
  }
  EXPECT_EQ(pool.held(), 0u);
  DecodeBudget third(pool);
  VariantVar now;
  EXPECT_EQ(read(third, now), S_OK);
}

}  // namespace
