// Each BSTR and SAFEARRAY allocation of a conversion failing in turn (every k-th, for
// every k up to past the last one it makes): the conversion either succeeds with the
// whole value or fails with E_OUTOFMEMORY, leaves its result empty, and leaks nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <win/holders.h>

#include "bridge/variant_codec.h"
#include "bridge/variant_convert.h"
#include "tests/conversion/counted.h"
#include "tests/support/variant_builders.h"

namespace {

using KelProv::Variant;
using pelorus_test::array;
using pelorus_test::number;
using pelorus_test::scalar;
using pelorus_test::text;

// More than any conversion below allocates, so the last runs succeed.
constexpr unsigned kLastK = 40;

// Strings, arrays of strings, arrays nested in arrays and an empty array: every kind of
// allocation a value can need, several levels down.
Variant nestedValue() {
  return array(VT_VARIANT,
               {text(L"alpha"),
                array(VT_BSTR, {text(L"a"), text(L"bb"), text(L"")}),
                array(VT_VARIANT, {number(7), text(L"deep"), array(VT_I4, {number(1), number(2)}),
                                   array(VT_VARIANT, {text(L"deeper")})}),
                array(VT_BSTR, {}),
                scalar(VT_R8, [](CORBA::Any& a) { a <<= CORBA::Double(2.5); })});
}

std::string wire(const Variant& v) {
  cdrMemoryStream s(0, true);  // padding zeroed
  v >>= s;
  return {static_cast<const char*>(s.bufPtr()), s.bufSize()};
}

// What a VARIANT says, as the bytes of the Variant the conversion makes of it.
std::string wireOf(const VARIANT& v) {
  Variant back;
  if (FAILED(toCorbaVariant(v, back))) return "<not convertible>";
  return wire(back);
}

using AllocationFailure = NoLeaks<>;

// Runs `convert` into a fresh VARIANT for every k; gives how many runs failed.
unsigned sweep(const std::function<HRESULT(VARIANT&)>& convert, const std::string& expected) {
  unsigned failed = 0;
  for (unsigned k = 1; k <= kLastK; ++k) {
    SCOPED_TRACE("k = " + std::to_string(k));
    VariantVar out;
    platform::failAllocations(k);
    HRESULT hr = convert(*out.get());
    platform::failAllocations(0);
    if (FAILED(hr)) {
      ++failed;
      EXPECT_EQ(hr, E_OUTOFMEMORY);
      EXPECT_EQ(out->vt, VT_EMPTY);
    } else {
      EXPECT_TRUE(wireOf(*out.get()) == expected) << "a different value";
    }
  }
  return failed;
}

TEST_F(AllocationFailure, ConversionToComFailsWholeOrNotAtAll) {
  const Variant value = nestedValue();
  unsigned failed = sweep([&](VARIANT& out) { return toComVariant(value, out); }, wire(value));
  EXPECT_GT(failed, 10u);  // every allocation of the value was refused at some k
  EXPECT_LT(failed, kLastK);
}

TEST_F(AllocationFailure, DecodingFailsWholeOrNotAtAll) {
  const Variant value = nestedValue();
  cdrMemoryStream stream;
  value >>= stream;
  unsigned failed = sweep(
      [&](VARIANT& out) {
        stream.rewindInputPtr();
        return decodeVariant(stream, out);
      },
      wire(value));
  EXPECT_GT(failed, 10u);
  EXPECT_LT(failed, kLastK);
}

TEST_F(AllocationFailure, CopyingAVariantFailsWholeOrNotAtAll) {
  const Variant value = nestedValue();
  VariantVar original;
  ASSERT_EQ(toComVariant(value, *original.get()), S_OK);
  unsigned failed = sweep([&](VARIANT& out) { return VariantCopy(&out, original.get()); },
                          wire(value));
  EXPECT_GT(failed, 10u);
  EXPECT_LT(failed, kLastK);
}

// The other way allocates nothing of ours: it succeeds whatever fails.
TEST_F(AllocationFailure, ConversionFromComNeedsNoAllocation) {
  const Variant value = nestedValue();
  VariantVar original;
  ASSERT_EQ(toComVariant(value, *original.get()), S_OK);
  platform::failAllocations(1);
  Variant back;
  HRESULT hr = toCorbaVariant(*original.get(), back);
  HRESULT checked = checkEncodable(*original.get());
  platform::failAllocations(0);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(checked, S_OK);
  EXPECT_EQ(wire(back), wire(value));
}

}  // namespace
