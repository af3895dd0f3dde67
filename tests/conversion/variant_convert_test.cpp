/*
 * Runs values through toCorbaVariant and toComVariant and checks them against one table of types.
 * A row carries both views of a value: what a provider stores in a VARIANT, and what a client puts
 * into or finds in a CORBA Any. The parameterised suites run the rows as lone values and, for
 * types an array can hold, as three equal elements. The other tests cover refused types,
 * mismatched members and empty, nested or self-containing arrays. Helpers that return a plain
 * VARIANT pass its contents to the caller, who must give it to a VariantVar or an array.
 */
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <win/holders.h>

#include "bridge/variant_codec.h"
#include "bridge/variant_convert.h"
#include "tests/codec/unused_members.h"
#include "counted.h"

namespace {

using KelProv::Variant;

// One row of the type table, as a provider stores the value and as a client sees it.
struct ScalarRow {
  std::string name;
  VARTYPE vt;
  std::function<void(VARIANT&)> store;             // the provider's value (vt set apart)
  std::function<bool(const VARIANT&)> holds;        // the VARIANT holds that value
  std::function<void(CORBA::Any&)> send;            // what a client puts into value
  std::function<bool(const CORBA::Any&)> received;  // what a client finds in value
};

// googletest finds this by argument lookup and prints the row's name for a parameter instead of
// its raw bytes.
void PrintTo(const ScalarRow& r, std::ostream* out) { *out << r.name; }

// Builds a row for a type held in one plain member. The lambdas capture by value because the row
// outlives this call. `received` and `sent` are separate since a type may travel differently each
// way: UI1 reaches the client as an unsigned short but is sent as a short. `r == received` is only
// reached when the Any holds exactly the Received type.
template <typename Member, typename Stored, typename Received, typename Sent>
ScalarRow row(std::string name, VARTYPE vt, Member member, Stored stored, Received received, Sent sent) {
  return {std::move(name), vt, [=](VARIANT& v) { member(v) = stored; },
          [=](const VARIANT& v) { return member(const_cast<VARIANT&>(v)) == stored; },
          [=](CORBA::Any& a) { a <<= sent; },
          [=](const CORBA::Any& a) {
            Received r;
            return (a >>= r) && r == received;
          }};
}

// For the usual case, where the client sends the same CORBA type it receives.
template <typename Member, typename Stored, typename Same>
ScalarRow row(std::string name, VARTYPE vt, Member member, Stored stored, Same value) {
  return row(std::move(name), vt, member, stored, value, value);
}

// An Any that was never filled has the type code tk_null, which is how "no value" is recognised
// here.
bool emptyAny(const CORBA::Any& a) {
  CORBA::TypeCode_var type = a.type();
  return type->kind() == CORBA::tk_null;
}

// The extracted pointer still belongs to the Any, so the text is copied and nothing is freed. The
// marker text makes a wrong type show up in the failure message instead of looking like an empty
// string.
std::wstring wideIn(const CORBA::Any& a) {
  const CORBA::WChar* text = nullptr;
  return (a >>= text) ? std::wstring(text) : std::wstring(L"<not a wstring>");
}


// A row for types that are all tag and no value. The provider side has nothing to store or
// compare, and the client must find an empty Any.
ScalarRow nothing(std::string name, VARTYPE vt) {
  // The client's value is ignored for these types.
  return {std::move(name), vt, [](VARIANT&) {}, [](const VARIANT&) { return true; },
          [](CORBA::Any& a) { a <<= CORBA::Long(5); }, emptyAny};
}

// Yields a reference to the member, so one lambda serves both to store and to compare. It takes a
// non-const VARIANT, which is why row() casts const away before a comparison that only reads.
#define MEMBER(m) [](VARIANT& v) -> auto& { return v.m; }

// The rows whose type can also be an array's element type. CY travels as its raw 64-bit integer
// and DATE as a double; BOOL keeps the COM values -1 and 0 in a short. BSTR has its own lambdas
// because storing allocates and comparing must look at the text, not the pointer.
const std::vector<ScalarRow>& arrayRows() {
  static const std::vector<ScalarRow> rows = {
      row("I2", VT_I2, MEMBER(iVal), SHORT(-12345), CORBA::Short(-12345)),
      row("I4", VT_I4, MEMBER(lVal), LONG(-2000000000), CORBA::Long(-2000000000)),
      row("R4", VT_R4, MEMBER(fltVal), 1.5f, CORBA::Float(1.5f)),
      row("R8", VT_R8, MEMBER(dblVal), -2.25e300, CORBA::Double(-2.25e300)),
      row("CY", VT_CY, MEMBER(cyVal.int64), LONGLONG(12345678901234), CORBA::LongLong(12345678901234)),
      row("DATE", VT_DATE, MEMBER(date), 45292.75, CORBA::Double(45292.75)),
      {"BSTR", VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(u"h\u00e9 \xD83D\xDE00"); },
       [](const VARIANT& v) { return units(v.bstrVal) == u"h\u00e9 \xD83D\xDE00"; },
       [](CORBA::Any& a) { a <<= L"h\u00e9 \xD83D\xDE00"; },
       [](const CORBA::Any& a) { return wideIn(a) == L"h\u00e9 \xD83D\xDE00"; }},
      row("ERROR", VT_ERROR, MEMBER(scode), E_FAIL, CORBA::Long(E_FAIL)),
      row("BOOL true", VT_BOOL, MEMBER(boolVal), VARIANT_TRUE, CORBA::Short(-1)),
      row("BOOL false", VT_BOOL, MEMBER(boolVal), VARIANT_FALSE, CORBA::Short(0)),
      row("I1", VT_I1, MEMBER(cVal), CHAR(-5), CORBA::Short(-5)),
      row("UI1", VT_UI1, MEMBER(bVal), BYTE(200), CORBA::UShort(200), CORBA::Short(200)),
      row("UI2", VT_UI2, MEMBER(uiVal), USHORT(65535), CORBA::UShort(65535)),
      row("UI4", VT_UI4, MEMBER(ulVal), ULONG(4000000000u), CORBA::ULong(4000000000u)),
  };
  return rows;
}

// Adds EMPTY and NULL, which SafeArrayCreate refuses as element types and which therefore stay out
// of arrayRows(). Being built on first use, the tables do not depend on the order in which globals
// are initialised.
const std::vector<ScalarRow>& scalarRows() {
  static const std::vector<ScalarRow> rows = [] {
    std::vector<ScalarRow> all = {nothing("EMPTY", VT_EMPTY), nothing("NULL", VT_NULL)};
    all.insert(all.end(), arrayRows().begin(), arrayRows().end());
    return all;
  }();
  return rows;
}

// googletest accepts only letters, digits and underscores in a test name, so "BOOL true" becomes
// "BOOL_true".
std::string rowName(const ::testing::TestParamInfo<ScalarRow>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

// Without `fill` the Any stays empty. Nothing checks that the filling suits vt, which lets tests
// build mismatched values on purpose. The cast keeps the 16 bits, so 0xFFFF is carried as -1.
Variant scalar(VARTYPE vt, const std::function<void(CORBA::Any&)>& fill = {}) {
  Variant v;
  v.vt = static_cast<CORBA::Short>(vt);
  if (fill) fill(v.value);
  return v;
}

// Each element carries its own vt as well as the array's, and the two may disagree; the tests for
// refused elements rely on that. `value` stays empty, as it does in arrays coming from a provider.
Variant arrayOf(VARTYPE element, const std::vector<Variant>& elements) {
  Variant v;
  v.vt = static_cast<CORBA::Short>(VT_ARRAY | element);
  v.array.length(static_cast<CORBA::ULong>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i) v.array[static_cast<CORBA::ULong>(i)] = elements[i];
  return v;
}

// The pointer is captured but used before this returns, and inserting it into the Any copies the
// text.
Variant wide(const wchar_t* text) {
  return scalar(VT_BSTR, [=](CORBA::Any& a) { a <<= text; });
}

// Gives any vt a CORBA long as its value, whether or not that is what the type calls for.
Variant longValue(VARTYPE vt, CORBA::Long value) {
  return scalar(vt, [=](CORBA::Any& a) { a <<= value; });
}

// An array the provider hands out, filled through SafeArrayPutElement; takes over `values`.
VariantVar providerArray(VARTYPE element, LONG lowerBound, std::vector<VARIANT> values) {
  VariantVar result;
  result->vt = VT_ARRAY | element;
  result->parray = SafeArrayCreateVector(element, lowerBound, static_cast<ULONG>(values.size()));
  // `values` arrived as a shallow copy of the caller's VARIANTs, so this function must clear each
  // one exactly once.
  for (std::size_t i = 0; i < values.size(); ++i) {
    LONG index = lowerBound + static_cast<LONG>(i);
    // Another shallow copy, used only to pass the element on; clearing it too would free the
    // contents twice.
    VARIANT value = values[i];
    // Strings and interfaces go in as the pointer itself, the rest by address.
    void* in = element == VT_VARIANT   ? static_cast<void*>(&value)
               : element == VT_BSTR    ? static_cast<void*>(value.bstrVal)
               : element == VT_UNKNOWN ? static_cast<void*>(value.punkVal)
                                       : static_cast<void*>(&value.llVal);
    // The array takes a copy or a reference of its own, so the source is cleared afterwards or the
    // fixture would report its string. EXPECT is used because a fatal ASSERT returns void, which
    // this function cannot.
    EXPECT_EQ(SafeArrayPutElement(result->parray, &index, in), S_OK);
    VariantClear(&values[i]);
  }
  return result;
}

// The caller owns the result, which for BSTR includes a newly allocated string on each call.
VARIANT comValue(const ScalarRow& r) {
  VARIANT v{};
  v.vt = r.vt;
  r.store(v);
  return v;
}

VARIANT comLong(LONG value) {
  VARIANT v{};
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// Allocates the string; clearing the VARIANT or handing it to providerArray frees it.
VARIANT comString(const char16_t* text) {
  VARIANT v{};
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// Element i of a provider array, read back with SafeArrayGetElement.
VariantVar elementOf(const VARIANT& array, LONG index) {
  // Starts empty, which matters for VARIANT elements: the whole VARIANT is the target and must be
  // valid before it is copied over. For other types only the union is filled.
  VariantVar out;
  VARTYPE element = array.vt & ~VT_ARRAY;
  void* slot = element == VT_VARIANT ? static_cast<void*>(out.get())
               : element == VT_BSTR  ? static_cast<void*>(&out->bstrVal)
                                     : static_cast<void*>(&out->llVal);
  EXPECT_EQ(SafeArrayGetElement(array.parray, &index, slot), S_OK);
  // Set only after the read, so that the holder knows it owns a BSTR and frees the copy. A VARIANT
  // element has brought its own vt.
  if (element != VT_VARIANT) out->vt = element;
  return out;
}

// Puts the leak check around each single row, so a leak is reported under the name of its type.
class Scalars : public NoLeaks<::testing::TestWithParam<ScalarRow>> {};

TEST_P(Scalars, ProviderToClient) {
  const ScalarRow& r = GetParam();
  // The holder owns the row's string, so it is freed even when an ASSERT below ends the test
  // early.
  VariantVar value(comValue(r));
  Variant out;
  ASSERT_EQ(toCorbaVariant(*value.get(), out), S_OK);
  EXPECT_EQ(static_cast<VARTYPE>(out.vt), r.vt);
  EXPECT_TRUE(r.received(out.value));
  EXPECT_EQ(out.array.length(), 0u);
}

TEST_P(Scalars, ClientToProvider) {
  const ScalarRow& r = GetParam();
  VariantVar out;
  ASSERT_EQ(toComVariant(scalar(r.vt, r.send), *out.get()), S_OK);
  EXPECT_EQ(out->vt, r.vt);
  EXPECT_TRUE(r.holds(*out.get()));
}

INSTANTIATE_TEST_SUITE_P(TypeTable, Scalars, ::testing::ValuesIn(scalarRows()), rowName);

// Uses arrayRows() alone, because an array of EMPTY or NULL cannot be made.
class ArrayElements : public NoLeaks<::testing::TestWithParam<ScalarRow>> {};

TEST_P(ArrayElements, ProviderToClient) {
  const ScalarRow& r = GetParam();
  // Three separate calls, not one value repeated: providerArray clears each element, and a shared
  // string would be freed three times.
  VariantVar array = providerArray(r.vt, 0, {comValue(r), comValue(r), comValue(r)});
  Variant out;
  ASSERT_EQ(toCorbaVariant(*array.get(), out), S_OK);
  EXPECT_EQ(static_cast<VARTYPE>(out.vt), VT_ARRAY | r.vt);
  EXPECT_TRUE(emptyAny(out.value));
  ASSERT_EQ(out.array.length(), 3u);
  for (CORBA::ULong i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<VARTYPE>(out.array[i].vt), r.vt);
    EXPECT_TRUE(r.received(out.array[i].value)) << i;
  }
}

TEST_P(ArrayElements, ClientToProvider) {
  const ScalarRow& r = GetParam();
  // One Variant can be repeated here, since arrayOf copies it into each place.
  Variant element = scalar(r.vt, r.send);
  VariantVar out;
  ASSERT_EQ(toComVariant(arrayOf(r.vt, {element, element, element}), *out.get()), S_OK);
  ASSERT_EQ(out->vt, VT_ARRAY | r.vt);
  // Starting at -1 shows that the call wrote the 0; an untouched variable would fail the check.
  LONG lower = -1, upper = -1;
  EXPECT_EQ(SafeArrayGetLBound(out->parray, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(out->parray, 1, &upper), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 2);
  // The VariantVar that elementOf returns lives to the end of the full expression, long enough for
  // holds() to read its string.
  for (LONG i = 0; i < 3; ++i) EXPECT_TRUE(r.holds(*elementOf(*out.get(), i).get())) << i;
}

INSTANTIATE_TEST_SUITE_P(TypeTable, ArrayElements, ::testing::ValuesIn(arrayRows()), rowName);

using Conversion = NoLeaks<>;

TEST_F(Conversion, OneWayScalarRules) {
  // A null BSTR reaches the client as an empty wstring, and nothing tells the two apart
  // afterwards.
  VARIANT nullString{};
  nullString.vt = VT_BSTR;
  Variant fromNull;
  ASSERT_EQ(toCorbaVariant(nullString, fromNull), S_OK);
  EXPECT_EQ(wideIn(fromNull.value), L"");

  // Towards the provider the byte types keep the low byte of the short.
  VariantVar unsignedByte, signedByte;
  // 0x1C8 is 456; its low byte 0xC8 is 200. Below, 251 is 0xFB, which as a signed byte is -5.
  // Neither is refused for being out of range.
  ASSERT_EQ(toComVariant(scalar(VT_UI1, [](CORBA::Any& a) { a <<= CORBA::Short(0x1C8); }), *unsignedByte.get()),
            S_OK);
  EXPECT_EQ(unsignedByte->bVal, 200);
  ASSERT_EQ(toComVariant(scalar(VT_I1, [](CORBA::Any& a) { a <<= CORBA::Short(251); }), *signedByte.get()), S_OK);
  EXPECT_EQ(signedByte->cVal, -5);
}

TEST_F(Conversion, RefusedTypesBothWays) {
  LONG target = 0;
  VARIANT inner{};
  const VARTYPE refused[] = {VT_DISPATCH, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, 15, VT_I8, VT_UI8, VT_INT, VT_UINT,
                             VT_VOID, VT_HRESULT, VT_RECORD, 64, VT_I4 | VT_BYREF, VT_VARIANT | VT_BYREF,
                             VT_ARRAY | VT_I4 | VT_BYREF, VT_VECTOR | VT_I4, 0xFFFF};
  for (VARTYPE vt : refused) {
    SCOPED_TRACE(vt);
    VARIANT value{};
    value.vt = vt;
    // By-reference types get a pointer to a real variable, so a null pointer cannot be the cause
    // of the refusal.
    if (vt & VT_BYREF) value.byref = (vt & VT_TYPEMASK) == VT_VARIANT ? static_cast<void*>(&inner) : &target;
    Variant out;
    EXPECT_EQ(toCorbaVariant(value, out), E_INVALIDARG);

    VariantVar com;
    EXPECT_EQ(toComVariant(longValue(vt, 1), *com.get()), E_INVALIDARG);
    // A refused value must leave the target empty, not tagged with a type whose contents were
    // never set.
    EXPECT_EQ(com->vt, VT_EMPTY);
  }
}

// No widening or sign change is done: a short for I4 is refused although it would fit. The empty
// filler leaves the Any without a value, which is refused too. from_boolean and from_octet are
// needed because the C++ types behind boolean and octet do not tell <<= which CORBA type is meant.
TEST_F(Conversion, ClientValuesMustHoldExactlyTheTableType) {
  struct {
    const char* name;
    VARTYPE vt;
    std::function<void(CORBA::Any&)> fill;
  } cases[] = {
      {"long for I2", VT_I2, [](CORBA::Any& a) { a <<= CORBA::Long(1); }},
      {"unsigned short for I2", VT_I2, [](CORBA::Any& a) { a <<= CORBA::UShort(1); }},
      {"short for I4", VT_I4, [](CORBA::Any& a) { a <<= CORBA::Short(1); }},
      {"nothing for I4", VT_I4, {}},
      {"double for R4", VT_R4, [](CORBA::Any& a) { a <<= CORBA::Double(1); }},
      {"float for R8", VT_R8, [](CORBA::Any& a) { a <<= CORBA::Float(1); }},
      {"long for CY", VT_CY, [](CORBA::Any& a) { a <<= CORBA::Long(1); }},
      {"float for DATE", VT_DATE, [](CORBA::Any& a) { a <<= CORBA::Float(1); }},
      {"string for BSTR", VT_BSTR, [](CORBA::Any& a) { a <<= "narrow"; }},
      {"long for BSTR", VT_BSTR, [](CORBA::Any& a) { a <<= CORBA::Long(1); }},
      {"unsigned long for ERROR", VT_ERROR, [](CORBA::Any& a) { a <<= CORBA::ULong(1); }},
      {"boolean for BOOL", VT_BOOL, [](CORBA::Any& a) { a <<= CORBA::Any::from_boolean(true); }},
      {"octet for I1", VT_I1, [](CORBA::Any& a) { a <<= CORBA::Any::from_octet(1); }},
      {"unsigned short for UI1", VT_UI1, [](CORBA::Any& a) { a <<= CORBA::UShort(200); }},
      {"short for UI2", VT_UI2, [](CORBA::Any& a) { a <<= CORBA::Short(1); }},
      {"long for UI4", VT_UI4, [](CORBA::Any& a) { a <<= CORBA::Long(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariantVar com;
    EXPECT_EQ(toComVariant(scalar(c.vt, c.fill), *com.get()), E_INVALIDARG);
    EXPECT_EQ(com->vt, VT_EMPTY);
  }
}

TEST_F(Conversion, TargetIsClearedBeforeFilling) {
  VariantVar com;
  // The old string is owned by nothing but this VARIANT, so writing a new vt and value over it
  // would lose the only pointer to it.
  com->vt = VT_BSTR;
  com->bstrVal = SysAllocString(u"old");
  ASSERT_EQ(toComVariant(longValue(VT_I4, 7), *com.get()), S_OK);  // the fixture sees "old" freed
  EXPECT_EQ(com->lVal, 7);
}

TEST_F(Conversion, StringArrayRoundTrip) {
  VariantVar array =
      providerArray(VT_BSTR, 0, {comString(u"one"), comString(u"\u00e9"), comString(u"\xD83D\xDE00")});
  Variant out;
  ASSERT_EQ(toCorbaVariant(*array.get(), out), S_OK);
  // VT_ARRAY is 0x2000 and VT_BSTR is 8. The array flag and the element type share the one field.
  EXPECT_EQ(out.vt, 0x2008);
  ASSERT_EQ(out.array.length(), 3u);
  const wchar_t* expected[] = {L"one", L"\u00e9", L"\xD83D\xDE00"};
  for (CORBA::ULong i = 0; i < 3; ++i) {
    EXPECT_EQ(out.array[i].vt, VT_BSTR);
    EXPECT_EQ(wideIn(out.array[i].value), expected[i]);
  }
  VariantVar back;
  ASSERT_EQ(toComVariant(out, *back.get()), S_OK);
  ASSERT_EQ(back->vt, VT_ARRAY | VT_BSTR);
  // Both sides are read back as copies and compared by units, so the surrogate pair has to return
  // as the same two units.
  for (LONG i = 0; i < 3; ++i)
    EXPECT_EQ(units(elementOf(*back.get(), i)->bstrVal), units(elementOf(*array.get(), i)->bstrVal));
}

TEST_F(Conversion, EmptyArraysBothWays) {
  // An empty array must stay an array in both directions, not turn into VT_EMPTY or a null parray.
  VariantVar array = providerArray(VT_I4, 0, {});
  Variant out;
  ASSERT_EQ(toCorbaVariant(*array.get(), out), S_OK);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(out.array.length(), 0u);

  VariantVar back;
  ASSERT_EQ(toComVariant(out, *back.get()), S_OK);
  ASSERT_EQ(back->vt, VT_ARRAY | VT_I4);
  ASSERT_NE(back->parray, nullptr);
  LONG lower = -1;
  EXPECT_EQ(SafeArrayGetLBound(back->parray, 1, &lower), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(back->parray->rgsabound[0].cElements, 0u);

  // With no elements any element type passes; one arrays cannot hold gives no array.
  VariantVar dispatch, nothing;
  // VT_DISPATCH is refused as soon as there is an element to convert, as a later test shows; with
  // none, nothing trips over the type.
  ASSERT_EQ(toComVariant(arrayOf(VT_DISPATCH, {}), *dispatch.get()), S_OK);
  EXPECT_NE(dispatch->parray, nullptr);
  ASSERT_EQ(toComVariant(arrayOf(VT_EMPTY, {}), *nothing.get()), S_OK);
  // VT_EMPTY is 0, so the expected vt is the bare array flag.
  EXPECT_EQ(nothing->vt, VT_ARRAY);
  EXPECT_EQ(nothing->parray, nullptr);
  VariantVar unknown = providerArray(VT_UNKNOWN, 0, {});
  Variant none;
  EXPECT_EQ(toCorbaVariant(*unknown.get(), none), S_OK);
}

TEST_F(Conversion, VariantElementsKeepTheirOwnTypes) {
  // In an array of VARIANTs the array's element type says nothing about the contents, so each
  // element must bring its own vt across.
  VariantVar array = providerArray(VT_VARIANT, 0, {comLong(42), comString(u"name")});
  Variant out;
  ASSERT_EQ(toCorbaVariant(*array.get(), out), S_OK);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(out.array.length(), 2u);
  EXPECT_EQ(out.array[0].vt, VT_I4);
  CORBA::Long number = 0;
  EXPECT_TRUE(out.array[0].value >>= number);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(out.array[1].vt, VT_BSTR);
  EXPECT_EQ(wideIn(out.array[1].value), L"name");

  // Written back unchanged.
  VariantVar back;
  ASSERT_EQ(toComVariant(out, *back.get()), S_OK);
  ASSERT_EQ(back->vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(elementOf(*back.get(), 0)->vt, VT_I4);
  EXPECT_EQ(elementOf(*back.get(), 0)->lVal, 42);
  EXPECT_EQ(units(elementOf(*back.get(), 1)->bstrVal), u"name");

  // An element of a refused type fails the whole value and leaves nothing behind.
  VariantVar refused;
  // Any string made for the first element before the second is refused has to be freed with the
  // unfinished array, or the fixture counts it.
  EXPECT_EQ(toComVariant(arrayOf(VT_VARIANT, {wide(L"a"), longValue(VT_DISPATCH, 1)}), *refused.get()),
            E_INVALIDARG);
  EXPECT_EQ(refused->vt, VT_EMPTY);
}

TEST_F(Conversion, LowerBoundOtherThanZeroIsReadWhole) {
  // Provider indices 1, 2 and 3 become positions 0, 1 and 2 of the sequence. Starting at 0
  // regardless would hit an invalid index and miss the 30.
  VariantVar array = providerArray(VT_I4, 1, {comLong(10), comLong(20), comLong(30)});
  Variant out;
  ASSERT_EQ(toCorbaVariant(*array.get(), out), S_OK);
  ASSERT_EQ(out.array.length(), 3u);
  for (CORBA::ULong i = 0; i < 3; ++i) {
    CORBA::Long value = 0;
    EXPECT_TRUE(out.array[i].value >>= value);
    EXPECT_EQ(value, static_cast<CORBA::Long>(10 * (i + 1)));
  }
}

TEST_F(Conversion, ProviderArraysThatCannotBeReadAreRefused) {
  // Locals are destroyed in reverse order, so declaring it first keeps it alive until the holders
  // have released their references.
  CountedUnknown object;  // outlives the arrays that hold it
  SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
  VariantVar twoDims, missing, mislabelled, wrongKind, unknowns;
  twoDims->vt = VT_ARRAY | VT_I4;
  twoDims->parray = SafeArrayCreate(VT_I4, 2, square);
  missing->vt = VT_ARRAY | VT_I4;
  // A VARIANT that says I4 over an array of strings would be misread.
  mislabelled->vt = VT_ARRAY | VT_I4;
  mislabelled->parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  wrongKind->vt = VT_ARRAY | VT_BSTR;
  wrongKind->parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  VARIANT element{};
  element.vt = VT_UNKNOWN;
  element.punkVal = &object;
  // The reference that `element` owns, given back when providerArray clears it. The array then
  // holds the only extra one: 2 here, 3 when stored, 2 after the clear and 1 when the array goes.
  object.AddRef();
  unknowns = providerArray(VT_UNKNOWN, 0, {element});
  for (VariantVar* v : {&twoDims, &missing, &mislabelled, &wrongKind, &unknowns}) {
    Variant out;
    EXPECT_EQ(toCorbaVariant(*v->get(), out), E_INVALIDARG) << v->get()->vt;
  }
}

// Each element must pass two checks: its own vt has to equal the array's element type, and its Any
// has to hold the CORBA type for it. The third "long among strings" element has the right tag but
// the wrong content; the string tagged as a long has it the other way round. An array inside a
// BSTR array fails on its tag, since only VARIANT elements may be arrays.
TEST_F(Conversion, ClientArrayElementsMustMatchTheElementType) {
  struct {
    const char* name;
    Variant value;
  } cases[] = {
      {"short among longs", arrayOf(VT_I4, {longValue(VT_I4, 1), scalar(VT_I2, [](CORBA::Any& a) {
                                              a <<= CORBA::Short(2);
                                            })})},
      {"long among strings", arrayOf(VT_BSTR, {wide(L"a"), wide(L"b"), longValue(VT_BSTR, 3)})},
      {"string tagged as a long", arrayOf(VT_I4, {wide(L"a")})},
      {"two-level string array", arrayOf(VT_BSTR, {arrayOf(VT_BSTR, {wide(L"a")})})},
      {"refused element type", arrayOf(VT_DISPATCH, {longValue(VT_DISPATCH, 1)})},
      {"empty element type", arrayOf(VT_EMPTY, {scalar(VT_EMPTY)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariantVar com;
    EXPECT_EQ(toComVariant(c.value, *com.get()), E_INVALIDARG);
    EXPECT_EQ(com->vt, VT_EMPTY);
  }
}

// The member a vt does not use is ignored, whatever it holds: the VARIANT made is the
// one made of the value without it (compared as the bytes the codec writes of each).
TEST_F(Conversion, MembersAVtDoesNotUseAreIgnored) {
  // Comparing the VARIANTs byte by byte would fail on pointers, which differ between two equal
  // strings or arrays. The encoded form holds contents instead, and the stream is asked to zero
  // its buffer so that alignment gaps compare equal.
  auto bytesOf = [](const VARIANT& v) {
    cdrMemoryStream out(0, true);
    encodeVariant(out, v);
    return std::string(static_cast<const char*>(out.bufPtr()), out.bufSize());
  };
  for (const unused::Case& c : unused::cases()) {
    SCOPED_TRACE(c.name);
    VariantVar sent, meant;
    ASSERT_EQ(toComVariant(c.sent, *sent.get()), S_OK);
    ASSERT_EQ(toComVariant(c.means, *meant.get()), S_OK);
    EXPECT_EQ(bytesOf(*sent.get()), bytesOf(*meant.get()));
  }
}

// A value of `levels` levels: arrays of one VARIANT each, around a VT_I4 of 7.
VARIANT nestedCom(int levels) {
  // The long itself is level 1 and each pass wraps one array around it, so nestedCom(3) is an
  // array holding an array holding 7.
  VARIANT value = comLong(7);
  for (int level = 1; level < levels; ++level) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    *static_cast<VARIANT*>(array->pvData) = value;  // the array takes it over
    // Overwritten without VariantClear on purpose: the array now owns those contents, and clearing
    // would free them under it.
    value = VARIANT{};
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = array;
  }
  return value;
}

// Counts levels as nestedCom does, so the same limit can be tried from both sides. arrayOf copies
// the value built so far at each pass.
Variant nestedCorba(int levels) {
  Variant value = longValue(VT_I4, 7);
  for (int level = 1; level < levels; ++level) value = arrayOf(VT_VARIANT, {value});
  return value;
}

TEST_F(Conversion, NestingIsBoundedBothWays) {
  // The limit itself is still accepted, and one level more is refused. Both are tested so that an
  // off-by-one in either direction shows.
  VariantVar deepest(nestedCom(kMaxVariantNesting));
  Variant out;
  ASSERT_EQ(toCorbaVariant(*deepest.get(), out), S_OK);
  const Variant* inner = &out;
  // Goes down through the arrays, one fewer than the levels, and ends on the long in the middle.
  for (int level = 1; level < kMaxVariantNesting; ++level) {
    ASSERT_EQ(inner->array.length(), 1u) << level;
    inner = &inner->array[0];
  }
  CORBA::Long seven = 0;
  EXPECT_TRUE(inner->value >>= seven);
  EXPECT_EQ(seven, 7);

  VariantVar back;
  EXPECT_EQ(toComVariant(nestedCorba(kMaxVariantNesting), *back.get()), S_OK);

  VariantVar tooDeep(nestedCom(kMaxVariantNesting + 1));
  Variant refused;
  EXPECT_EQ(toCorbaVariant(*tooDeep.get(), refused), E_INVALIDARG);
  VariantVar none;
  EXPECT_EQ(toComVariant(nestedCorba(kMaxVariantNesting + 1), *none.get()), E_INVALIDARG);
  EXPECT_EQ(none->vt, VT_EMPTY);
}

TEST_F(Conversion, ArrayHoldingItselfIsRefused) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  // Written straight into the array's memory, because SafeArrayPutElement would store a deep copy
  // and no cycle would arise.
  auto* element = static_cast<VARIANT*>(array->pvData);
  element->vt = VT_ARRAY | VT_VARIANT;
  element->parray = array;
  // A plain VARIANT, not a VariantVar: a holder would clear it on an early exit as well, while the
  // array still contained itself.
  VARIANT value{};
  value.vt = VT_ARRAY | VT_VARIANT;
  value.parray = array;
  Variant out;
  // Following the elements never comes to an end here, so the conversion must stop by itself and
  // report the error.
  EXPECT_EQ(toCorbaVariant(value, out), E_INVALIDARG);
  element->vt = VT_EMPTY;  // break the cycle before freeing
  EXPECT_EQ(VariantClear(&value), S_OK);
}

}  // namespace
