/*
 * Exercises the BSTR, SAFEARRAY and VARIANT calls directly, without the conversion layer on top.
 * The tests follow ownership: what goes into an array or comes out of it is a copy or a counted
 * reference, and clearing a VARIANT frees what it owns but not what it merely points to. Some
 * tests read pvData themselves to compare pointers. The fixture compares the live string and array
 * counts before and after each test, so what a test makes it must also free.
 */
#include <cstring>
#include <string>

#include <win/holders.h>

#include "counted.h"

namespace {

using Oleauto = NoLeaks<>;

// Shows a null BSTR as an empty string, unlike units() in counted.h, which marks it. A test that
// cares about the difference has to check the pointer itself.
std::u16string text(BSTR s) { return s == nullptr ? u"" : std::u16string(s, SysStringLen(s)); }

TEST_F(Oleauto, StringsCarryTheirByteLengthAndATerminator) {
  BstrVar s(SysAllocString(u"h\u00e9llo"));
  ASSERT_TRUE(s);
  // The byte count sits in the four bytes before the first unit: five units of two bytes give 10,
  // terminator not counted. memcpy reads it without treating the character data as a UINT.
  UINT prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(s.in()) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(SysStringByteLen(s.in()), 10u);
  EXPECT_EQ(SysStringLen(s.in()), 5u);
  EXPECT_EQ(s.in()[5], 0);

  // A byte length may be odd. SysStringLen rounds down, 3 / 2 = 1, and two null bytes follow the
  // data, so even here a whole UTF-16 terminator is present.
  BstrVar odd(SysAllocStringByteLen("abc", 3));
  EXPECT_EQ(SysStringByteLen(odd.in()), 3u);
  EXPECT_EQ(SysStringLen(odd.in()), 1u);
  const char* bytes = reinterpret_cast<const char*>(odd.in());
  EXPECT_EQ(std::string(bytes, 5), std::string("abc\0\0", 5));

  BstrVar blank(SysAllocStringLen(nullptr, 3));
  EXPECT_EQ(text(blank.in()), std::u16string(3, u'\0'));
  // The length comes from the argument, not from a search for a null, so all three units survive.
  BstrVar inner(SysAllocStringLen(u"a\0b", 3));
  EXPECT_EQ(text(inner.in()), std::u16string(u"a\0b", 3));
}

TEST_F(Oleauto, NullAndOversizedStrings) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  // 0x80000000 units would take 0x100000000 bytes, one more than a 32-bit length can express.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);  // bytes beyond the prefix
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST_F(Oleauto, StringCounterFollowsAllocations) {
  // Counts are compared with a starting value, since the counter is shared by the whole process.
  long before = platform::liveStrings();
  BSTR a = SysAllocString(u"a");
  BSTR b = SysAllocStringLen(u"bc", 2);
  EXPECT_EQ(platform::liveStrings(), before + 2);
  SysFreeString(a);
  SysFreeString(b);
  EXPECT_EQ(platform::liveStrings(), before);
}

TEST_F(Oleauto, CreateRefusesWhatItCannotHold) {
  SAFEARRAYBOUND one{4, 0};
  // Two such dimensions give about 2^62 elements, which still fit 64 bits until multiplied by the
  // size of a VARIANT. With three, about 2^93, the element count itself overflows, even at one
  // byte each.
  SAFEARRAYBOUND huge[3] = {{0x7FFFFFFF, 0}, {0x7FFFFFFF, 0}, {0x7FFFFFFF, 0}};
  // The second element would have index 0x80000000, which a LONG cannot hold.
  SAFEARRAYBOUND pastLong{2, 0x7FFFFFFF};
  struct Case {
    const char* name;
    VARTYPE vt;
    UINT dims;
    SAFEARRAYBOUND* bounds;
  } cases[] = {
      {"empty type", VT_EMPTY, 1, &one},     {"null type", VT_NULL, 1, &one},
      {"record", VT_RECORD, 1, &one},        {"byref", VT_I4 | VT_BYREF, 1, &one},
      {"no dimension", VT_I4, 0, &one},      {"no bounds", VT_I4, 1, nullptr},
      {"byte size overflow", VT_VARIANT, 2, huge}, {"element count overflow", VT_I1, 3, huge},
      {"index past LONG", VT_I4, 1, &pastLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeArrayCreate(c.vt, c.dims, c.bounds), nullptr);
  }
}

TEST_F(Oleauto, ArraysKeepTheirShapeAndType) {
  const VARTYPE types[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_DISPATCH, VT_ERROR,
                           VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1, VT_UI1, VT_UI2,
                           VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT};
  for (VARTYPE vt : types) {
    SCOPED_TRACE(vt);
    // Five elements from -2 end at -2 + 5 - 1 = 2. A negative lower bound is legal.
    SAFEARRAY* array = SafeArrayCreateVector(vt, -2, 5);
    ASSERT_NE(array, nullptr);
    VARTYPE held = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array, &held), S_OK);
    EXPECT_EQ(held, vt);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    LONG lower = 0, upper = 0;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, -2);
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  }
  // An array without elements is still a real array. Its upper bound lies one below the lower one,
  // 0 + 0 - 1 = -1, so a loop from lower to upper runs zero times.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
  LONG upper = 0;
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
  EXPECT_EQ(upper, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

TEST_F(Oleauto, DimensionsAndIndicesRunFromTheRight) {
  // Dimension 1 has 2 elements from 0, dimension 2 has 3 from 10; indices[0] is the last.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 10}};
  SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(array, nullptr);
  LONG lower = 0, upper = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 2, &upper), S_OK);
  EXPECT_EQ(lower, 10);
  EXPECT_EQ(upper, 12);
  // indices[0] = 12 belongs to dimension 2, offset 12 - 10 = 2, and indices[1] = 1 to dimension 1,
  // offset 1. Both are the last of their dimension.
  LONG value = 7, indices[2] = {12, 1};
  EXPECT_EQ(SafeArrayPutElement(array, indices, &value), S_OK);
  // Swapped, dimension 2 is asked for index 1, below its lower bound of 10.
  LONG swapped[2] = {1, 12};
  EXPECT_EQ(SafeArrayPutElement(array, swapped, &value), DISP_E_BADINDEX);
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
  EXPECT_EQ(data[5], 7);  // the last of 2 x 3
  EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST_F(Oleauto, BadIndicesAndArgumentsAreRefused) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 1, 3);
  LONG value = 0, out = 0;
  // Valid indices are 1 to 3, so these are the neighbours on both sides and a negative one. Zero
  // is refused because the array starts at 1.
  for (LONG index : {0, 4, -1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(SafeArrayGetElement(array, &index, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(array, &index, &value), DISP_E_BADINDEX);
    void* element = nullptr;
    EXPECT_EQ(SafeArrayPtrOfIndex(array, &index, &element), DISP_E_BADINDEX);
  }
  // Dimensions are numbered from 1, and this array has a single one.
  for (UINT dim : {0u, 2u}) {
    EXPECT_EQ(SafeArrayGetLBound(array, dim, &out), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(array, dim, &out), DISP_E_BADINDEX);
  }
  LONG index = 1;
  EXPECT_EQ(SafeArrayGetElement(nullptr, &index, &out), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(array, nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElement(array, &index, nullptr), E_INVALIDARG);
  // For an element passed by address a null pointer is an error. In a BSTR or interface array the
  // same argument stores a null element, as later tests show.
  EXPECT_EQ(SafeArrayPutElement(array, &index, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &out), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetLBound(array, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(array, nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetElemsize(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetElemsize(array), 4u);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST_F(Oleauto, LockedArraysAreNotDestroyed) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 2);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(data, array->pvData);
  // Locks are counted. SafeArrayAccessData took the first and this is the second, so two releases
  // are needed before the array can be destroyed, and a third has nothing to release.
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_BSTR;
  holder.parray = array;
  // A failed clear must leave vt and parray as they were. If it emptied the VARIANT anyway, the
  // array could no longer be freed through it once unlocked.
  EXPECT_EQ(VariantClear(&holder), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(holder.vt, VT_ARRAY | VT_BSTR);  // still holds it
  EXPECT_EQ(SafeArrayUnlock(array), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
  EXPECT_EQ(VariantClear(&holder), S_OK);
  EXPECT_EQ(holder.vt, VT_EMPTY);
}

TEST_F(Oleauto, StringElementsAreCopiedInAndOut) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 2);
  BstrVar mine(SysAllocString(u"first"));
  LONG index = 0;
  // A BSTR goes in as the pointer itself, not as the address of a BSTR variable.
  ASSERT_EQ(SafeArrayPutElement(array, &index, mine.in()), S_OK);
  BSTR* data = static_cast<BSTR*>(array->pvData);
  EXPECT_NE(data[0], mine.in());  // the array keeps its own copy
  EXPECT_EQ(text(data[0]), u"first");

  BstrVar replacement(SysAllocString(u"second"));
  ASSERT_EQ(SafeArrayPutElement(array, &index, replacement.in()), S_OK);  // frees "first"
  BstrVar out;
  // Reading also makes a copy, which `out` owns and frees apart from the array's string.
  ASSERT_EQ(SafeArrayGetElement(array, &index, out.out()), S_OK);
  EXPECT_NE(out.in(), data[0]);
  EXPECT_EQ(text(out.in()), u"second");

  index = 1;
  ASSERT_EQ(SafeArrayPutElement(array, &index, nullptr), S_OK);  // a null string
  BstrVar none;
  ASSERT_EQ(SafeArrayGetElement(array, &index, none.out()), S_OK);
  EXPECT_EQ(none.in(), nullptr);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);  // frees the array's copies
}

TEST_F(Oleauto, InterfaceElementsHoldReferences) {
  // Starts at one reference and lives on the stack; its Release only counts and deletes nothing.
  // The count goes 2 on storing, 3 on reading, 2 after out->Release(), 1 when null replaces the
  // element, 2 on storing again and 1 when the array is destroyed.
  CountedUnknown object;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
  LONG index = 0;
  ASSERT_EQ(SafeArrayPutElement(array, &index, static_cast<IUnknown*>(&object)), S_OK);
  EXPECT_EQ(object.refs, 2u);
  IUnknown* out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &out), S_OK);
  EXPECT_EQ(out, &object);
  EXPECT_EQ(object.refs, 3u);
  out->Release();
  ASSERT_EQ(SafeArrayPutElement(array, &index, nullptr), S_OK);
  EXPECT_EQ(object.refs, 1u);
  ASSERT_EQ(SafeArrayPutElement(array, &index, static_cast<IUnknown*>(&object)), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  EXPECT_EQ(object.refs, 1u);
}

// A VT_ARRAY|VT_VARIANT value holding a string and an array of two strings.
VARIANT nestedValue() {
  SAFEARRAY* inner = SafeArrayCreateVector(VT_BSTR, 0, 2);
  for (LONG i = 0; i < 2; ++i) {
    BstrVar s(SysAllocString(i == 0 ? u"x" : u"y"));
    // The array copies the string, so `s` can free its own at the end of each pass.
    SafeArrayPutElement(inner, &i, s.in());
  }
  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  // Both holders free their contents on return. The outer array keeps deep copies, so `inner` goes
  // away with `second` and only the copy inside `outer` lives on.
  VariantVar first, second;
  first->vt = VT_BSTR;
  first->bstrVal = SysAllocString(u"top");
  second->vt = VT_ARRAY | VT_BSTR;
  second->parray = inner;
  LONG i = 0;
  SafeArrayPutElement(outer, &i, first.get());
  i = 1;
  SafeArrayPutElement(outer, &i, second.get());
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_VARIANT;
  value.parray = outer;
  return value;
}

TEST_F(Oleauto, VariantClearFreesArrayContents) {
  long strings = platform::liveStrings(), arrays = platform::liveArrays();
  VARIANT value = nestedValue();
  // The two arrays are the outer one and its copy of the inner one; the three strings are "top",
  // "x" and "y". Temporaries made while building are already gone.
  EXPECT_EQ(platform::liveArrays(), arrays + 2);
  EXPECT_EQ(platform::liveStrings(), strings + 3);
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(platform::liveArrays(), arrays);
  EXPECT_EQ(platform::liveStrings(), strings);
}

TEST_F(Oleauto, VariantCopyIsDeep) {
  VariantVar original(nestedValue());
  VariantVar copy;
  ASSERT_EQ(VariantCopy(copy.get(), original.get()), S_OK);
  ASSERT_EQ(copy->vt, VT_ARRAY | VT_VARIANT);
  ASSERT_NE(copy->parray, original->parray);
  // Pointers must differ at each level, or clearing one VARIANT would free data the other still
  // uses.
  auto* mine = static_cast<VARIANT*>(copy->parray->pvData);
  auto* theirs = static_cast<VARIANT*>(original->parray->pvData);
  EXPECT_NE(mine[0].bstrVal, theirs[0].bstrVal);
  EXPECT_EQ(text(mine[0].bstrVal), u"top");
  ASSERT_NE(mine[1].parray, theirs[1].parray);
  BSTR* inner = static_cast<BSTR*>(mine[1].parray->pvData);
  EXPECT_EQ(text(inner[1]), u"y");
  EXPECT_NE(inner[1], static_cast<BSTR*>(theirs[1].parray->pvData)[1]);

  CountedUnknown object;
  VariantVar unknown;
  unknown->vt = VT_UNKNOWN;
  unknown->punkVal = &object;
  // This reference belongs to `unknown`, whose clearing gives it back. The count is 2 here, 3
  // after the copy and 1 after both clears.
  object.AddRef();
  ASSERT_EQ(VariantCopy(copy.get(), unknown.get()), S_OK);  // the old copy is cleared first
  EXPECT_EQ(object.refs, 3u);
  // Cleared by hand because `copy` was declared before `object` and outlives it; its destructor
  // would otherwise call Release on a destroyed object.
  EXPECT_EQ(VariantClear(copy.get()), S_OK);
  EXPECT_EQ(VariantClear(unknown.get()), S_OK);
  EXPECT_EQ(object.refs, 1u);
}

TEST_F(Oleauto, ReferencesAreCopiedAndClearedAsReferences) {
  BSTR target = SysAllocString(u"kept");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &target;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &ref), S_OK);
  // Only the pointer to the BSTR variable is copied, so both VARIANTs refer to `target` and
  // neither owns its string.
  EXPECT_EQ(copy.pbstrVal, &target);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(text(target), u"kept");  // never freed through the reference
  SysFreeString(target);
}

TEST_F(Oleauto, UnknownVariantTypesAreRefused) {
  for (VARTYPE vt : {VARTYPE{15}, VARTYPE{VT_VARIANT}, VARTYPE{VT_RECORD}, VARTYPE{0x1003}, VARTYPE{0x8003}}) {
    SCOPED_TRACE(vt);
    // Owns nothing, so the refused clear leaves nothing to free.
    VARIANT value{};
    value.vt = vt;
    VARIANT copy;
    VariantInit(&copy);
    EXPECT_EQ(VariantCopy(&copy, &value), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE);
  }
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(nullptr, nullptr), E_INVALIDARG);
}

}  // namespace
